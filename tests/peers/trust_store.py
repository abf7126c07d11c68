"""Independent writer and reader of the trust store file and of the owner key
blobs it holds, written from the format description alone.

Trust store, integers big-endian:
  magic "OTR1", format version (1..3), state (0..2), 2 reserved bytes,
  u64 sequence, 16-byte first owner id, u16 lengths of the first owner's key
  (a), its cert (b), the module state (m), the shares region (s) and, from
  version 2, the rights region (r); version 3 adds the owner count and a
  reserved byte. Then the a, b, m, s and r bytes; in version 3 one entry per
  further owner {u8 0, u8 state, u16 length, key blob}; last the check value,
  crc16 from 0x5A5A over every byte from offset 4 up to it.
Key blob: version, u16 body length, body (16-byte id, [u8 mail length, mail]
  from version 2, [u8 key type] in version 3, u64 expiry, u16 key size, u16
  key length, key bytes, u16 signature size, [signer id, signature]), crc16
  from 0xAFAF over the body.
crc16 is the reflected CCITT polynomial (0x8408) whose result is the inverted
register masked with the start value.

Reads a JSON array of requests on stdin and prints a JSON array of answers
(as key_records.py does, whose CRC it shares); byte strings travel as
lower-case hex.
"""
import struct

from key_records import build_public, crc16, serve


def table():
    out = []
    for i in range(256):
        reg = i
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
        out.append(reg)
    return out


T = table()


def key_blob(r):
    """An owner key blob (key_records.build_public) of a short made-up key: an
    Owner key of version 3 unless told otherwise; 'cut' ends its body early,
    its length and check value still right."""
    signature = r.get('signature', '')
    blob = build_public({'version': r.get('version', 3), 'id': r['id'], 'mail': r.get('mail', ''),
                         'key_type': r.get('key_type', 2), 'der': r.get('key', '30' * 20),
                         'expiry': r.get('expiry', 0), 'bits': r.get('bits', 1024),
                         'sig_bits': len(signature) * 4, 'signer': r.get('signer', '00' * 16),
                         'signature': signature})
    if 'cut' in r:
        body = blob[3:-2][:r['cut']]
        blob = blob[:1] + struct.pack('>H', len(body)) + body + struct.pack('>H', crc16(0xAFAF, body))
    return blob


def build_store(r):
    version = r['version']
    key = bytes.fromhex(r.get('key', ''))
    cert = bytes.fromhex(r.get('cert', ''))
    module = bytes.fromhex(r.get('module', '00' * 64))
    shares = bytes.fromhex(r.get('shares', ''))
    rights = bytes.fromhex(r.get('rights', ''))
    out = r.get('magic', 'OTR1').encode('latin-1') + bytes([version, r['state']]) + bytes.fromhex(r.get('reserved', '0000'))
    out += struct.pack('>Q', r.get('sequence', 0)) + bytes.fromhex(r.get('first_id', '00' * 16))
    out += struct.pack('>HHHH', len(key), len(cert), len(module), len(shares))
    if version >= 2:
        out += struct.pack('>H', len(rights))
    if version == 3:
        out += bytes([r['count'], r.get('reserved3', 0)])
    out += key + cert + module + shares + (rights if version >= 2 else b'')
    if version == 3:
        for o in r.get('owners', []):
            blob = bytes.fromhex(o['key'])
            length = o.get('length', len(blob))
            out += bytes([o.get('reserved', 0), o['state']]) + struct.pack('>H', length) + blob
    out += bytes.fromhex(r.get('extra', ''))
    if 'size' in r:  # padded or cut to a size, check value last
        out = (out + bytes(r['size']))[:r['size'] - 2]
    return out + struct.pack('>H', crc16(0x5A5A, out[4:]))


def parse_store(b):
    version, state = b[4], b[5]
    sequence = struct.unpack('>Q', b[8:16])[0]
    a, c, m, s = struct.unpack('>HHHH', b[32:40])
    r = struct.unpack('>H', b[40:42])[0] if version >= 2 else 0
    at = 40 if version == 1 else 42 if version == 2 else 44
    out = {'version': version, 'state': state, 'sequence': sequence, 'first_id': b[16:32].hex(),
           'crc_ok': crc16(0x5A5A, b[4:-2]) == struct.unpack('>H', b[-2:])[0]}
    if version == 3:
        out['count'] = b[42]
    for name, n in (('key', a), ('cert', c), ('module', m), ('shares', s), ('rights', r)):
        out[name] = b[at:at + n].hex()
        at += n
    owners = []
    if version == 3:
        for _ in range(max(out['count'] - 1, 0)):
            reserved, owner_state, n = b[at], b[at + 1], struct.unpack('>H', b[at + 2:at + 4])[0]
            owners.append({'reserved': reserved, 'state': owner_state, 'key': b[at + 4:at + 4 + n].hex()})
            at += 4 + n
    out['owners'] = owners
    out['exact'] = at == len(b) - 2
    return out


def blind(size):
    """The single-byte changes of a file of the given size that its check
    value does not see: [offset, xor] for every offset inside the checked
    range (4 up to the check value) and every non-zero xor whose change of
    the masked CRC is zero. The CRC is linear, so the change depends only on
    the xor and the number of bytes that follow it."""
    out = []
    end = size - 2
    for d in range(1, 256):
        diff = T[d]
        # Walk from the last checked byte backwards: distance 0 first.
        for offset in range(end - 1, 3, -1):
            if diff & 0x5A5A == 0:
                out.append([offset, d])
            diff = (diff >> 8) ^ T[diff & 0xFF]
    out.sort()
    return out


def answer(r):
    op = r['op']
    if op == 'key_blob':
        return {'hex': key_blob(r).hex()}
    if op == 'build_store':
        return {'hex': build_store(r).hex()}
    if op == 'parse_store':
        return parse_store(bytes.fromhex(r['hex']))
    if op == 'blind':
        return {'changes': blind(r['size'])}
    raise ValueError('unknown op ' + op)


def main():
    serve(answer)


if __name__ == '__main__':
    main()
