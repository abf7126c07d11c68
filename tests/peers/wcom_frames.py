#!/usr/bin/env python3
"""Independent writer and reader of wCom link frames.

A link frame on a byte stream (every multi-byte field big-endian):

  offset 0      1 byte   kind: 0xFF data, 0xAA keep-alive, 0xAB hello,
                         0xAC hello answer
  offset 1      2 bytes  body length n, at most 500
  offset 3      2 bytes  CRC-16/X-25 of bytes 0..2
  offset 5      n bytes  body
  offset 5 + n  2 bytes  CRC-16/X-25 of the body, only when n > 0

A reader hunts for a kind byte (anything else is skipped). A frame whose head
CRC is wrong, whose length is above 500 or whose body CRC is wrong is dropped,
and the hunt goes on with the byte after the bytes the reader took for it
(the head, or the whole frame).

CRC-16/X-25: reflected polynomial 0x8408 (0x1021 reversed), register starts at
0xFFFF, the result is the inverted register. Computed bit by bit here.

This module shares no code with the controller; tests use it to check one
implementation against the other. Standard library only.

Command line (input on stdin, hex text; whitespace is ignored):
  encode KIND   stdin: the body; prints the frame as hex
  decode        stdin: a byte stream; prints one JSON list of what a reader
                finds: {"kind": k, "body": hex} per frame,
                {"drop": "head-crc" | "length" | "body-crc", "kind": k,
                 "length": n} per dropped frame, {"skipped": count} per run of
                skipped bytes, and {"partial": count} for an unfinished frame
                at the end
  messy A [B]   for each seed from A up to B (exclusive; A alone: one seed),
                one line of JSON {"stream": hex, "expected": decode(stream)}
"""

import json
import sys

KIND_DATA = 0xFF
KIND_KEEPALIVE = 0xAA
KIND_HELLO = 0xAB
KIND_HELLO_ANSWER = 0xAC
KINDS = (KIND_DATA, KIND_KEEPALIVE, KIND_HELLO, KIND_HELLO_ANSWER)

MAX_BODY = 500
HEAD_SIZE = 5


def crc16_x25(data):
    """CRC-16/X-25 of the bytes."""
    reg = 0xFFFF
    for byte in bytes(data):
        reg ^= byte
        for _ in range(8):
            if reg & 1:
                reg = (reg >> 1) ^ 0x8408
            else:
                reg >>= 1
    return reg ^ 0xFFFF


assert crc16_x25(b"123456789") == 0x906E  # the catalogue check value


def encode(kind, body=b""):
    """The frame of one body. Raises ValueError for a bad kind or size."""
    body = bytes(body)
    if kind not in KINDS:
        raise ValueError("kind 0x%02X is not a frame kind" % kind)
    if len(body) > MAX_BODY:
        raise ValueError("body of %d bytes is above %d" % (len(body), MAX_BODY))
    head = bytes([kind, len(body) >> 8, len(body) & 0xFF])
    crc = crc16_x25(head)
    frame = head + bytes([crc >> 8, crc & 0xFF])
    if body:
        crc = crc16_x25(body)
        frame += body + bytes([crc >> 8, crc & 0xFF])
    return frame


def decode(stream):
    """What a reader finds in the bytes, as a list of dicts (see above)."""
    data = bytes(stream)
    out = []
    pos = 0
    skipped = 0

    def flush_skipped():
        nonlocal skipped
        if skipped:
            out.append({"skipped": skipped})
            skipped = 0

    while pos < len(data):
        kind = data[pos]
        if kind not in KINDS:
            skipped += 1
            pos += 1
            continue
        flush_skipped()
        if len(data) - pos < HEAD_SIZE:
            out.append({"partial": len(data) - pos})
            return out
        head = data[pos:pos + 3]
        length = (data[pos + 1] << 8) | data[pos + 2]
        head_crc = (data[pos + 3] << 8) | data[pos + 4]
        if crc16_x25(head) != head_crc:
            out.append({"drop": "head-crc", "kind": kind, "length": length})
            pos += HEAD_SIZE
            continue
        if length > MAX_BODY:
            out.append({"drop": "length", "kind": kind, "length": length})
            pos += HEAD_SIZE
            continue
        if length == 0:
            out.append({"kind": kind, "body": ""})
            pos += HEAD_SIZE
            continue
        total = HEAD_SIZE + length + 2
        if len(data) - pos < total:
            out.append({"partial": len(data) - pos})
            return out
        body = data[pos + HEAD_SIZE:pos + HEAD_SIZE + length]
        body_crc = (data[pos + total - 2] << 8) | data[pos + total - 1]
        if crc16_x25(body) != body_crc:
            out.append({"drop": "body-crc", "kind": kind, "length": length})
        else:
            out.append({"kind": kind, "body": body.hex()})
        pos += total
    flush_skipped()
    return out


def messy_stream(seed, pieces=30):
    """A byte stream of good frames of every kind mixed with what a reader
    must refuse: garbage (0xA9 and 0xAD among it), a wrong head or body CRC,
    a length above 500 and frames cut short. Reproducible from the seed."""
    import random
    rnd = random.Random(seed)
    out = bytearray()
    for _ in range(pieces):
        pick = rnd.randrange(10)
        kind = rnd.choice(KINDS)
        n = rnd.choice([0, 1, 2, rnd.randrange(3, 60), rnd.randrange(60, 501), 500])
        body = bytes(rnd.randrange(256) for _ in range(n)) if kind == KIND_DATA else b""
        frame = bytearray(encode(kind, body))
        if pick == 0:
            out += bytes(rnd.choice([0x00, 0x11, 0xA9, 0xAD, 0xFE, 0x7F])
                         for _ in range(rnd.randrange(1, 8)))
            continue
        if pick == 1:
            frame[3 + rnd.randrange(2)] ^= 1 << rnd.randrange(8)
        elif pick == 2 and body:
            frame[5 + rnd.randrange(len(body) + 2)] ^= 1 << rnd.randrange(8)
        elif pick == 3:
            big = rnd.randrange(501, 0x10000)
            head = bytes([kind, big >> 8, big & 0xFF])
            crc = crc16_x25(head)
            frame = bytearray(head + bytes([crc >> 8, crc & 0xFF]))
        elif pick == 4:
            frame = frame[:rnd.randrange(1, len(frame))]
        out += frame
    return bytes(out)


def _read_hex(text):
    return bytes.fromhex("".join(text.split()))


def main(argv):
    if len(argv) >= 2 and argv[1] == "encode":
        kind = int(argv[2], 0) if len(argv) > 2 else KIND_DATA
        print(encode(kind, _read_hex(sys.stdin.read())).hex())
        return 0
    if len(argv) >= 2 and argv[1] == "decode":
        print(json.dumps(decode(_read_hex(sys.stdin.read()))))
        return 0
    if len(argv) >= 3 and argv[1] == "messy":
        for seed in range(int(argv[2]), int(argv[3]) if len(argv) > 3 else int(argv[2]) + 1):
            stream = messy_stream(seed)
            print(json.dumps({"stream": stream.hex(), "expected": decode(stream)}))
        return 0
    sys.stderr.write("usage: wcom_frames.py encode KIND | decode\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
