"""Independent reader and writer of the unit's time-series files.

Written from the format description alone, so that the C++ series files are
checked against a second implementation. All numbers are big-endian.

Header, version 3 (68 bytes):
    0 version, 1 series id (16), 17 start (u64 ms), 25 end (u64 ms, exclusive),
    33 interval (u64 ms), 41 capacity (u64 ring samples, 0 = growing),
    49 head (u64, the ring's oldest group), 57 value type, 58 unit (8, zero
    padded), 66 CRC-16/X-25 over bytes 1..65.
Header, versions 0 to 2 (52 bytes): no capacity and head; type at 41, unit at
    42, CRC at 50 over bytes 1..49.
Data: groups of 8 samples from the header's end: 8 values of B bits each (B
    the type's size; BOOL values are bits 0..7 of one byte), a valid byte (bit
    k: slot k holds a sample) and a spare byte; a group is B + 2 bytes.
Positions: sample n = (t - start) // interval, group n // 8, slot n % 8. A
    growing series keeps group g at position g; a ring of K = capacity // 8
    groups numbers its groups from its origin start - head * 8 * interval and
    keeps group a at position a % K. A growing series ends after its whole
    groups.

Reads a JSON array of requests on stdin and prints a JSON array of answers:
    {"op": "read", "path": p}  -> {"header": {...}, "samples": [[t, v], ...],
                                   "groups": [{"position", "values", "valid",
                                   "spare"}, ...]}
    {"op": "write", "path": p, "header": {...}, "samples": [[t, v], ...]}
                               -> {"size": n}
    {"op": "crc", "hex": h}    -> {"crc": n}
Values: integers and reals as JSON numbers, BOOL as true/false, STRING as
text, the byte types (BUFFER, UUID, E48ID, MAC, IP) as lower-case hex. A
header given to "write" may leave out fields (defaults: version 3, zero id,
the CRC computed; "end" computed for a growing series); "crc" overrides the
computed CRC to make a bad file.
"""
import json
import os
import struct
import sys

from key_records import crc16  # the unit's CRC-16 rule; 0xFFFF gives CRC-16/X-25

# type code: (name, bits)
TYPES = {
    0: ('NONE', 0), 1: ('UI8', 8), 2: ('UI16', 16), 3: ('UI32', 32), 4: ('UI64', 64),
    5: ('I8', 8), 6: ('I16', 16), 7: ('I32', 32), 8: ('I64', 64), 9: ('BOOL', 1),
    10: ('FLOAT', 32), 11: ('DOUBLE', 64), 12: ('STRING', 1024), 13: ('BUFFER', 136),
    14: ('UUID', 128), 15: ('E48ID', 48), 16: ('MAC', 48), 17: ('IP', 32),
}
NUMBER_FORMATS = {1: '>B', 2: '>H', 3: '>I', 4: '>Q', 5: '>b', 6: '>h', 7: '>i', 8: '>q',
                  10: '>f', 11: '>d'}
BOOL = 9


def header_size(version):
    return 68 if version == 3 else 52


def bits_of(vtype):
    return TYPES.get(vtype, ('?', 0))[1]


def group_size(vtype):
    return bits_of(vtype) + 2


def parse_header(b):
    version = b[0]
    n = header_size(version)
    if len(b) < n:
        raise ValueError('short header')
    h = {'version': version, 'id': b[1:17].hex()}
    h['start'], h['end'], h['interval'] = struct.unpack('>QQQ', b[17:41])
    at = 41
    if version == 3:
        h['capacity'], h['head'] = struct.unpack('>QQ', b[41:57])
        at = 57
    else:
        h['capacity'], h['head'] = 0, 0
    h['type'] = b[at]
    h['unit'] = b[at + 1:at + 9].split(b'\0')[0].decode('utf-8', 'replace')
    h['crc'] = struct.unpack('>H', b[n - 2:n])[0]
    h['crc_ok'] = crc16(0xFFFF, b[1:n - 2]) == h['crc']
    h['header_size'] = n
    return h


def build_header(h):
    version = h.get('version', 3)
    out = bytes([version]) + bytes.fromhex(h.get('id', '00' * 16))
    out += struct.pack('>QQQ', h['start'], h['end'], h['interval'])
    if version == 3:
        out += struct.pack('>QQ', h.get('capacity', 0), h.get('head', 0))
    unit = h.get('unit', '').encode('utf-8')[:8]
    out += bytes([h['type']]) + unit + b'\0' * (8 - len(unit))
    crc = h.get('crc', crc16(0xFFFF, out[1:]))
    return out + struct.pack('>H', crc)


def decode(vtype, raw):
    if vtype in NUMBER_FORMATS:
        return struct.unpack(NUMBER_FORMATS[vtype], raw)[0]
    if vtype == 12:
        return raw.split(b'\0')[0].decode('utf-8', 'replace')
    return raw.hex()


def encode(vtype, value):
    width = bits_of(vtype) // 8
    if vtype in NUMBER_FORMATS:
        return struct.pack(NUMBER_FORMATS[vtype], value)
    if vtype == 12:
        raw = value.encode('utf-8')[:width]
    else:
        raw = bytes.fromhex(value)[:width]
    return raw + b'\0' * (width - len(raw))


class Series:
    """The groups of one file, by position."""

    def __init__(self, h, data):
        self.h = h
        self.data = data
        self.size = group_size(h['type'])

    def group(self, position):
        at = self.h['header_size'] + position * self.size
        raw = self.data[at:at + self.size]
        return raw + b'\0' * (self.size - len(raw))

    def slot_value(self, raw, k):
        vtype = self.h['type']
        if vtype == BOOL:
            return bool((raw[0] >> k) & 1)
        width = bits_of(vtype) // 8
        return decode(vtype, raw[k * width:(k + 1) * width])

    def groups_in_order(self):
        """(group number from the start, position) of every stored group."""
        h = self.h
        span = 8 * h['interval']
        if h['capacity']:
            k_groups = h['capacity'] // 8
            origin = h['start'] - h['head'] * span
            first = h['head']
            last = (h['end'] - origin) // span
            return [(a - first, a % k_groups) for a in range(first, last)]
        whole = (len(self.data) - h['header_size']) // self.size
        return [(g, g) for g in range(max(whole, 0))]

    def samples(self):
        h = self.h
        out = []
        for number, position in self.groups_in_order():
            raw = self.group(position)
            valid = raw[self.size - 2]
            for k in range(8):
                if valid & (1 << k):
                    t = h['start'] + (number * 8 + k) * h['interval']
                    out.append([t, self.slot_value(raw, k)])
        return out


def read(path):
    data = open(path, 'rb').read()
    h = parse_header(data)
    if h['capacity'] == 0 and h['interval']:
        whole = max((len(data) - h['header_size']) // group_size(h['type']), 0)
        h['end_computed'] = h['start'] + whole * 8 * h['interval']
    s = Series(h, data)
    groups = []
    total = max((len(data) - h['header_size']) // s.size, 0)
    for position in range(total):
        raw = s.group(position)
        groups.append({'position': position, 'values': raw[:s.size - 2].hex(),
                       'valid': raw[s.size - 2], 'spare': raw[s.size - 1]})
    return {'header': h, 'samples': s.samples() if h['interval'] else [], 'groups': groups}


def write(path, h, samples):
    h = dict(h)
    vtype = h['type']
    size = group_size(vtype)
    span = 8 * h['interval']
    groups = {}
    ring = h.get('capacity', 0)
    for t, value in samples:
        n = (t - h['start']) // h['interval']
        if ring:
            position = (n // 8 + h.get('head', 0)) % (ring // 8)
        else:
            position = n // 8
        k = n % 8
        g = bytearray(groups.get(position, b'\0' * size))
        if vtype == BOOL:
            g[0] = (g[0] | (1 << k)) if value else (g[0] & ~(1 << k))
        else:
            width = bits_of(vtype) // 8
            g[k * width:(k + 1) * width] = encode(vtype, value)
        g[size - 2] |= 1 << k
        groups[position] = bytes(g)
    count = max(groups) + 1 if groups else 0
    if ring:
        count = max(count, ring // 8) if samples else count
    elif 'end' not in h:
        h['end'] = h['start'] + count * span
    h.setdefault('end', h['start'])
    body = b''.join(groups.get(p, b'\0' * size) for p in range(count))
    data = build_header(h) + body
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    return {'size': len(data)}


def main():
    answers = []
    for req in json.load(sys.stdin):
        try:
            if req['op'] == 'read':
                answers.append(read(req['path']))
            elif req['op'] == 'write':
                answers.append(write(req['path'], req['header'], req.get('samples', [])))
            elif req['op'] == 'crc':
                answers.append({'crc': crc16(0xFFFF, bytes.fromhex(req['hex']))})
            else:
                answers.append({'error': 'unknown op'})
        except Exception as e:  # the answer names the failure; the test reports it
            answers.append({'error': '%s: %s' % (type(e).__name__, e)})
    json.dump(answers, sys.stdout)


if __name__ == '__main__':
    main()
