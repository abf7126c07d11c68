#!/usr/bin/env python3
"""Independent reader and writer of the wCom network header.

The network header opens the body of every data frame of the device protocol:
a version byte, two flag bytes, the hop count, type, proto and content, then
the addressing values present (each a typed value: a type byte and its
payload, numbers big-endian), the segment fields, the crypto bytes and the
payload. This module knows that layout on its own and shares no code with the
controller, so the tests can check one implementation against the other.

Values are represented as (type name, value):
  integers as int, BOOL as bool, FLOAT/DOUBLE as float, STRING as str,
  BUFFER/UUID/E48ID/MAC as lower-case hex text, IP and NONE as None.

Command line (used by the tests through stdin):
  decode   stdin holds hex text of a frame body; prints the header as JSON
           (or {"error": "..."} when it cannot be read)
  encode   stdin holds the JSON form printed by decode; prints the body as hex
"""

import json
import struct
import sys

VALUE_TYPES = ["NONE", "UI8", "UI16", "UI32", "UI64", "I8", "I16", "I32", "I64",
               "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID",
               "MAC", "IP"]

# Fixed-width integer payloads: struct code per type.
_INT_FORMATS = {"UI8": ">B", "UI16": ">H", "UI32": ">I", "UI64": ">Q",
                "I8": ">b", "I16": ">h", "I32": ">i", "I64": ">q"}

# Header values in wire order, with their bit in flags 1.
FIELDS = [("id", 0), ("sequence", 1), ("network", 2), ("src", 3), ("dst", 4),
          ("function", 5), ("channel", 6), ("method", 7)]

MESSAGE_TYPES = ["NONE", "Service", "ServiceRequest", "ServiceResponse",
                 "ConfirmServiceResponse", "UnAck", "Ack", "ConfirmAck",
                 "Request", "Response", "ConfirmResponse", "SegmentRequest",
                 "SegmentResponse", "ConfirmSegmentResponse"]


class HeaderError(ValueError):
    """The bytes do not hold a readable header; the text says where."""


class _Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n, what):
        if self.left() < n:
            raise HeaderError("truncated " + what)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self, what):
        return self.take(1, what)[0]

    def u32(self, what):
        return struct.unpack(">I", self.take(4, what))[0]


def read_value(reader, what):
    """One typed value in wire form: returns (type name, value)."""
    code = reader.u8(what + " type")
    if code >= len(VALUE_TYPES):
        # Unknown codes carry no payload, like NONE.
        return ("NONE", None)
    name = VALUE_TYPES[code]
    if name in _INT_FORMATS:
        fmt = _INT_FORMATS[name]
        return (name, struct.unpack(fmt, reader.take(struct.calcsize(fmt), what))[0])
    if name == "BOOL":
        return (name, reader.u8(what) == 1)
    if name == "FLOAT":
        return (name, struct.unpack(">f", reader.take(4, what))[0])
    if name == "DOUBLE":
        return (name, struct.unpack(">d", reader.take(8, what))[0])
    if name == "STRING":
        end = reader.data.find(b"\0", reader.pos)
        if end < 0:
            raise HeaderError("unterminated " + what)
        text = reader.data[reader.pos:end].decode("latin-1")
        reader.pos = end + 1
        return (name, text)
    if name == "BUFFER":
        n = reader.u8(what + " length")
        return (name, reader.take(n, what).hex())
    if name == "UUID":
        return (name, reader.take(16, what).hex())
    if name in ("E48ID", "MAC"):
        return (name, reader.take(6, what).hex())
    return (name, None)  # NONE and IP: the type byte alone


def write_value(value):
    """The wire form of (type name, value)."""
    name, v = value
    code = VALUE_TYPES.index(name)
    out = bytes([code])
    if name in _INT_FORMATS:
        return out + struct.pack(_INT_FORMATS[name], v)
    if name == "BOOL":
        return out + bytes([1 if v else 0])
    if name == "FLOAT":
        return out + struct.pack(">f", v)
    if name == "DOUBLE":
        return out + struct.pack(">d", v)
    if name == "STRING":
        raw = v.encode("latin-1")[:127]
        return out + raw + b"\0"
    if name == "BUFFER":
        raw = bytes.fromhex(v)
        return out + bytes([len(raw)]) + raw
    if name in ("UUID", "E48ID", "MAC"):
        return out + bytes.fromhex(v)
    return out


def decode(body):
    """Reads a frame body into a dict of header fields and the payload."""
    r = _Reader(body)
    h = {}
    h["version"] = r.u8("version")
    flags1 = r.u8("flags 1")
    flags2 = r.u8("flags 2")
    h["flags1"] = flags1
    h["flags2"] = flags2
    h["hops"] = r.u8("hops")
    h["type"] = r.u8("type")
    h["proto"] = r.u8("proto")
    h["content"] = r.u8("content")
    h["highSpeed"] = 1 if flags2 & 0x02 else 0
    for name, bit in FIELDS:
        if flags1 & (1 << bit):
            h[name] = list(read_value(r, name))
    if flags2 & 0x01:
        h["segment_id"] = list(read_value(r, "segment id"))
        h["segment_address"] = r.u32("segment address")
        h["segment_size"] = r.u32("segment size")
    if flags2 & 0x04:
        marker = r.u8("crypto marker")
        if marker != 1:
            raise HeaderError("crypto marker %d" % marker)
        bits = r.u8("crypto bits")
        if bits > 7:
            raise HeaderError("crypto bits %d" % bits)
        h["RSA_Signed"] = bits & 1
        h["RSA_Encrypted"] = (bits >> 1) & 1
        h["AES_Encrypted"] = (bits >> 2) & 1
    h["payload"] = r.data[r.pos:].hex()
    return h


def encode(h):
    """Builds a frame body from the dict form of decode.

    The flag bytes are derived from what is present; "hops" is written as it
    stands (the sender's +1 is the sender's business)."""
    flags1 = 0
    values = b""
    for name, bit in FIELDS:
        v = h.get(name)
        if v is not None and v[0] != "NONE":
            flags1 |= 1 << bit
            values += write_value(tuple(v))
    flags2 = 0
    tail = b""
    seg = h.get("segment_id")
    if seg is not None and seg[0] != "NONE":
        flags2 |= 0x01
        tail += write_value(tuple(seg))
        tail += struct.pack(">II", h.get("segment_address", 0), h.get("segment_size", 0))
    if h.get("highSpeed"):
        flags2 |= 0x02
    bits = ((1 if h.get("RSA_Signed") else 0) | (2 if h.get("RSA_Encrypted") else 0)
            | (4 if h.get("AES_Encrypted") else 0))
    if "crypto_bits" in h:  # lets a test send a malformed crypto section
        bits = h["crypto_bits"]
    if bits or "crypto_bits" in h:
        flags2 |= 0x04
        tail += bytes([h.get("crypto_marker", 1), bits])
    head = bytes([h.get("version", 1), h.get("flags1", flags1), h.get("flags2", flags2),
                  h.get("hops", 0) & 0xFF, h.get("type", 0), h.get("proto", 0),
                  h.get("content", 0)])
    return head + values + tail + bytes.fromhex(h.get("payload", ""))


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "decode"
    text = sys.stdin.read().strip()
    if mode == "decode":
        try:
            print(json.dumps(decode(bytes.fromhex(text)), sort_keys=True))
        except HeaderError as e:
            print(json.dumps({"error": str(e)}))
    elif mode == "encode":
        print(encode(json.loads(text)).hex())
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
