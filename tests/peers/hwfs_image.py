#!/usr/bin/env python3
"""Independent writer and reader of the settings image ("hardware.dat").

The image is an array of 64-byte blocks (512 of them in 0x8000 bytes), every
multi-byte field big-endian:

  bytes 0-1    magic "VC" (0x56 0x43)
  byte  2      flags: 0x60 used, 0x40 cleared; 0x10 must not be read;
               below 0x40 never formatted
  bytes 3-61   59 payload bytes
  bytes 62-63  CRC of bytes 0..61: register r = 1337, per byte
               r = (r >> 8) ^ T[(r ^ byte) & 0xFF] with T the table of the
               reflected polynomial 0x8408; the value stored is 1337 & ~r

A block reads when, in this order, the CRC matches (else -3), the magic is
"VC" (-5), flags >= 0x40 (-4), flag 0x10 is clear (-8) and flag 0x20 is set
(-7).

The file system in the payloads:
  block 0       u8 version 1, u32 magic "VESK"
  blocks 1..42  the table: entry i in block 1 + i // 3 at payload offset
                (i % 3) * 17: u8 type (0 free, 1 directory, 2 file),
                u16 parent, u16 first block, 8 name bytes NUL-padded,
                u32 size; entry 0 is the root "/" with parent 0
  blocks 43..   data: u8 kind 3, u16 next block (0 last), 56 data bytes

This module shares no code with the controller; tests use it to check one
implementation against the other. The CRC is computed bit by bit. Standard
library only.

Command line:
  list PATH          prints JSON: {"start": {...}, "files": [{"path", "type",
                     "size", "first", "data" (hex)}], "blocks": {"used",
                     "cleared", "bad"}}; a file's data is what its chain holds
                     up to its size
  build PATH         stdin: JSON {"dirs": [path...], "files": [{"path",
                     "data" (hex)}]}; writes an image whose data blocks are
                     taken from the top of the image down
  block FLAGS HEX    prints the 64-byte block of that payload as hex
  start              prints the start block as hex
  table BLOCK        stdin: JSON list of the 126 entries [type, parent,
                     first, name, size] (missing ones free); prints that
                     table block as hex
  data NEXT HEX      prints the data block holding up to 56 bytes as hex
"""

import json
import struct
import sys

BLOCK = 64
PAYLOAD = 59
BLOCKS = 512
TABLE_FIRST = 1
TABLE_BLOCKS = 42
DATA_FIRST = 43
ENTRIES = 126
ENTRY_SIZE = 17
DATA = 56


def crc16(initial, data):
    reg = initial
    for byte in bytes(data):
        reg ^= byte
        for _ in range(8):
            if reg & 1:
                reg = (reg >> 1) ^ 0x8408
            else:
                reg >>= 1
    return initial & ~reg & 0xFFFF


def encode_block(payload, flags=0x60):
    payload = bytes(payload)
    assert len(payload) <= PAYLOAD
    body = b"VC" + bytes([flags]) + payload + bytes(PAYLOAD - len(payload))
    return body + struct.pack(">H", crc16(1337, body))


def check_block(block):
    """(result, payload) of a 64-byte block as the reading rules give it."""
    if len(block) < BLOCK:
        return -1, None
    if crc16(1337, block[:62]) != struct.unpack(">H", block[62:64])[0]:
        return -3, None
    if block[0:2] != b"VC":
        return -5, None
    flags = block[2]
    if flags < 0x40:
        return -4, None
    if flags & 0x10:
        return -8, None
    if not flags & 0x20:
        return -7, None
    return 0, bytes(block[3:62])


def encode_start():
    return encode_block(bytes([1]) + b"VESK")


def encode_entry(type_, parent, first, name, size):
    raw = name.encode()
    assert len(raw) <= 8
    return struct.pack(">BHH8sI", type_, parent, first, raw, size)


def encode_table_block(index, entries):
    """Table block index (1..42) of a list of entries [type, parent, first,
    name, size]; entries past the list are free."""
    payload = b""
    for k in range(3):
        i = (index - TABLE_FIRST) * 3 + k
        e = entries[i] if i < len(entries) and entries[i] else [0, 0, 0, "", 0]
        payload += encode_entry(*e)
    return encode_block(payload)


def encode_data_block(next_block, data):
    data = bytes(data)
    assert len(data) <= DATA
    return encode_block(bytes([3]) + struct.pack(">H", next_block) + data + bytes(DATA - len(data)))


class Reader:
    def __init__(self, image):
        self.image = bytes(image)
        self.count = min(len(self.image) // BLOCK, BLOCKS)

    def block(self, n):
        if n >= self.count:
            return -6, None
        return check_block(self.image[n * BLOCK:(n + 1) * BLOCK])

    def entries(self):
        table = {}
        for b in range(TABLE_FIRST, TABLE_FIRST + TABLE_BLOCKS):
            result, payload = self.block(b)
            if result != 0:
                continue
            for k in range(3):
                type_, parent, first, name, size = struct.unpack(
                    ">BHH8sI", payload[k * ENTRY_SIZE:(k + 1) * ENTRY_SIZE])
                if type_ in (1, 2):
                    table[(b - TABLE_FIRST) * 3 + k] = {
                        "type": type_, "parent": parent, "first": first,
                        "name": name.split(b"\0")[0].decode("latin-1"), "size": size}
        return table

    def chain_data(self, first, size):
        out = b""
        block, seen = first, set()
        while block and len(out) < size and block not in seen:
            seen.add(block)
            result, payload = self.block(block)
            if result != 0 or payload[0] != 3:
                break
            out += payload[3:3 + DATA]
            block = struct.unpack(">H", payload[1:3])[0]
        return out[:size]

    def listing(self):
        result, payload = self.block(0)
        start = {"result": result}
        if result == 0:
            start["version"] = payload[0]
            start["magic"] = payload[1:5].decode("latin-1")
        table = self.entries()
        files = []

        def walk(parent, prefix, depth):
            for i in sorted(table):
                e = table[i]
                if i == 0 or e["parent"] != parent or depth > ENTRIES:
                    continue
                path = prefix + "/" + e["name"]
                item = {"path": path, "type": "dir" if e["type"] == 1 else "file",
                        "index": i, "first": e["first"], "size": e["size"]}
                if e["type"] == 2:
                    item["data"] = self.chain_data(e["first"], e["size"]).hex()
                files.append(item)
                if e["type"] == 1:
                    walk(i, path, depth + 1)

        if table.get(0, {}).get("type") == 1:
            walk(0, "", 0)
        blocks = {"used": 0, "cleared": 0, "bad": 0}
        for n in range(self.count):
            r, _ = self.block(n)
            blocks["used" if r == 0 else "cleared" if r == -7 else "bad"] += 1
        return {"start": start, "files": files, "blocks": blocks}


def build(layout, blocks=BLOCKS):
    """An image holding the directories and files of layout. Entries are taken
    in the order given; data blocks from the last block downwards."""
    image = bytearray()
    for _ in range(blocks):
        image += encode_block(b"", 0x40)
    entries = [[1, 0, 0, "/", 0]]
    index = {"": 0}
    free = list(range(blocks - 1, DATA_FIRST - 1, -1))

    def entry_for(path, type_):
        parts = [p for p in path.split("/") if p]
        parent = 0
        for n, part in enumerate(parts):
            key = "/".join(parts[:n + 1])
            if key not in index:
                index[key] = len(entries)
                entries.append([1 if n < len(parts) - 1 else type_, parent, 0, part, 0])
            parent = index[key]
        return parent

    for d in layout.get("dirs", []):
        entry_for(d, 1)
    for f in layout.get("files", []):
        i = entry_for(f["path"], 2)
        data = bytes.fromhex(f["data"])
        pieces = [data[o:o + DATA] for o in range(0, len(data), DATA)] or [b""]
        numbers = [free.pop(0) for _ in pieces]
        for n, piece in enumerate(pieces):
            nxt = numbers[n + 1] if n + 1 < len(numbers) else 0
            image[numbers[n] * BLOCK:(numbers[n] + 1) * BLOCK] = encode_data_block(nxt, piece)
        entries[i][2] = numbers[0]
        entries[i][4] = len(data)
    assert len(entries) <= ENTRIES
    image[0:BLOCK] = encode_start()
    for b in range(TABLE_FIRST, TABLE_FIRST + TABLE_BLOCKS):
        image[b * BLOCK:(b + 1) * BLOCK] = encode_table_block(b, entries)
    return bytes(image)


def main(argv):
    if len(argv) >= 3 and argv[1] == "list":
        with open(argv[2], "rb") as f:
            print(json.dumps(Reader(f.read()).listing()))
        return 0
    if len(argv) >= 3 and argv[1] == "build":
        with open(argv[2], "wb") as f:
            f.write(build(json.loads(sys.stdin.read())))
        return 0
    if len(argv) >= 4 and argv[1] == "block":
        print(encode_block(bytes.fromhex(argv[3]), int(argv[2], 0)).hex())
        return 0
    if len(argv) >= 2 and argv[1] == "start":
        print(encode_start().hex())
        return 0
    if len(argv) >= 3 and argv[1] == "table":
        print(encode_table_block(int(argv[2]), json.loads(sys.stdin.read())).hex())
        return 0
    if len(argv) >= 4 and argv[1] == "data":
        print(encode_data_block(int(argv[2]), bytes.fromhex(argv[3])).hex())
        return 0
    sys.stderr.write("usage: hwfs_image.py list PATH | build PATH | block FLAGS HEX | "
                     "start | table BLOCK | data NEXT HEX\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
