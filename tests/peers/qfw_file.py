#!/usr/bin/env python3
"""Independent writer of the microcontroller's ".qfw" firmware files.

Layout (integers big-endian, texts NUL-terminated):

  0      16  MD5 of the L bytes after the length field (computed with md5sum)
  16      4  L
  20      4  header word
  24     ..  release text, model name, a further text
  ..      1  model id
  ..      4  firmware version
  ..     ..  channel text ("production" or "beta")
  ..      4  number of records
  ..     ..  records: a length byte n and n bytes each
  end-10 10  trailer: u32, u32, u16

Command line: stdin holds one JSON object with the fields below (all
optional); prints the file as hex. "bad_digest" flips a digest byte, "L"
overrides the length field, "raw_header" replaces everything from offset 24
up to the trailer with the given hex.
  release, model, other, model_id, version, channel, records (list of hex),
  record_count, header_word, trailer [a, b, c]
"""
import json
import struct
import subprocess
import sys
import tempfile


def md5sum(data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["md5sum", f.name], check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(out.split()[0])


def build(layout):
    records = [bytes.fromhex(r) for r in layout.get("records", ["0102", "aabbcc"])]
    if "raw_header" in layout:
        header = bytes.fromhex(layout["raw_header"])
    else:
        header = b"".join(t.encode() + b"\0" for t in
                          (layout.get("release", "stable"), layout.get("model", "IOX"), layout.get("other", "-")))
        header += struct.pack(">BI", layout.get("model_id", 3), layout.get("version", 12))
        header += layout.get("channel", "production").encode() + b"\0"
        header += struct.pack(">I", layout.get("record_count", len(records)))
        header += b"".join(bytes([len(r)]) + r for r in records)
    a, b, c = layout.get("trailer", [0x01020304, 0xA0B0C0D0, 0xBEEF])
    body = struct.pack(">I", layout.get("header_word", 0x11223344)) + header + struct.pack(">IIH", a, b, c)
    digest = bytearray(md5sum(body))
    if layout.get("bad_digest"):
        digest[0] ^= 0xFF
    length = layout.get("L", len(body))
    return bytes(digest) + struct.pack(">I", length) + body


if __name__ == "__main__":
    print(build(json.loads(sys.stdin.read())).hex())
