"""Independent reader and writer of the unit's key record formats.

Written from the format descriptions alone, so that the C++ key records are
checked against a second implementation:
  certificate records  version, body length, id, [mail], [key type], expiry,
                       key size, key DER, signature size, [signer, signature],
                       CRC-16 from 0xAFAF
  private key files    version, body length, id, [mail], [key type], lock type,
                       key size, key data, [IV, salt], [iterations],
                       CRC-16 from 0xFAFA
All numbers are big-endian. The CRC is the reflected CCITT polynomial whose
result is the inverted register masked with the start value.

Reads a JSON array of requests on stdin and prints a JSON array of answers.
Byte strings travel as lower-case hex.
"""
import hashlib
import json
import struct
import sys


def crc16(init, data):
    reg = init
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return (~reg) & init & 0xFFFF


def der_read(b, i):
    tag = b[i]
    length = b[i + 1]
    i += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(b[i:i + count], 'big')
        i += count
    return tag, b[i:i + length], i + length


def rsa_public_numbers(der):
    """(n, e) of a PKCS #1 RSAPublicKey or RSAPrivateKey."""
    tag, body, _ = der_read(der, 0)
    assert tag == 0x30, 'not a SEQUENCE'
    ints = []
    i = 0
    while i < len(body):
        t, v, i = der_read(body, i)
        assert t == 2, 'not an INTEGER'
        ints.append(int.from_bytes(v, 'big'))
    if len(ints) == 2:
        return ints[0], ints[1]
    return ints[1], ints[2]


def verify(content, signature, der):
    """PKCS #1 v1.5 block type 1 over the bare SHA-256 digest."""
    n, e = rsa_public_numbers(der)
    k = (n.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    em = pow(int.from_bytes(signature, 'big'), e, n).to_bytes(k, 'big')
    return em == b'\x00\x01' + b'\xff' * (k - 35) + b'\x00' + hashlib.sha256(content).digest()


class Cursor:
    def __init__(self, body):
        self.body = body
        self.i = 0

    def take(self, n):
        if self.i + n > len(self.body):
            raise ValueError('field past the body')
        out = self.body[self.i:self.i + n]
        self.i += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack('>H', self.take(2))[0]

    def u32(self):
        return struct.unpack('>I', self.take(4))[0]

    def u64(self):
        return struct.unpack('>Q', self.take(8))[0]


def parse_public(b):
    version = b[0]
    n = struct.unpack('>H', b[1:3])[0]
    body = b[3:3 + n]
    stored = struct.unpack('>H', b[3 + n:5 + n])[0]
    c = Cursor(body)
    out = {'version': version, 'n': n, 'total': n + 5,
           'crc_ok': crc16(0xAFAF, body) == stored}
    ident = c.take(16)
    mail = b''
    content = ident
    if version >= 2:
        m = c.u8()
        mail = c.take(m)
        if version == 3:
            content += bytes([m]) + mail
    key_type = None
    if version == 3:
        key_type = c.u8()
        content += bytes([key_type])
    expiry_bytes = c.take(8)
    content += expiry_bytes
    bits = c.u16()
    k = c.u16()
    der = c.take(k)
    content += der
    sig_bits = c.u16()
    out.update({'id': ident.hex(), 'mail': mail.decode('latin-1'), 'key_type': key_type,
                'expiry': struct.unpack('>Q', expiry_bytes)[0], 'bits': bits, 'der': der.hex(),
                'sig_bits': sig_bits, 'content': content.hex(), 'modulus_bits':
                rsa_public_numbers(der)[0].bit_length()})
    if sig_bits:
        signer = c.take(16)
        signature = c.take(sig_bits // 8)
        out.update({'signer': signer.hex(), 'signature': signature.hex(),
                    'self_verifies': verify(content, signature, der)})
    out['exact'] = c.i == n
    return out


def build_public(r):
    version = r.get('version', 3)
    body = bytes.fromhex(r['id'])
    if version >= 2:
        mail = r.get('mail', '').encode('latin-1')
        body += bytes([len(mail)]) + mail
    if version == 3:
        body += bytes([r.get('key_type', 0)])
    der = bytes.fromhex(r['der'])
    body += struct.pack('>QHH', r.get('expiry', 0), r.get('bits', 1024), len(der)) + der
    body += struct.pack('>H', r.get('sig_bits', 0))
    if r.get('sig_bits', 0):
        body += bytes.fromhex(r['signer']) + bytes.fromhex(r['signature'])
    body += bytes.fromhex(r.get('extra', ''))
    length = r.get('length', len(body))
    return bytes([version]) + struct.pack('>H', length) + body + struct.pack('>H', crc16(0xAFAF, body))


def parse_private(b, secret=None):
    version = b[0]
    n = struct.unpack('>H', b[1:3])[0]
    body = b[3:3 + n]
    stored = struct.unpack('>H', b[3 + n:5 + n])[0]
    c = Cursor(body)
    out = {'version': version, 'n': n, 'total': n + 5,
           'crc_ok': crc16(0xFAFA, body) == stored}
    ident = c.take(16)
    mail = b''
    if version >= 2:
        mail = c.take(c.u8())
    key_type = c.u8() if version == 3 else None
    lock = c.u8()
    bits = c.u16()
    data = c.take(c.u16())
    out.update({'id': ident.hex(), 'mail': mail.decode('latin-1'), 'key_type': key_type,
                'lock': lock, 'bits': bits, 'd': len(data), 'data': data.hex(), 'm': len(mail)})
    if lock in (1, 2):
        iv = c.take(16)
        salt = c.take(64)
        out.update({'iv': iv.hex(), 'salt': salt.hex()})
        if lock == 2:
            out['iterations'] = c.u32()
        if secret is not None:
            if lock == 1:
                key = hashlib.pbkdf2_hmac('md5', secret, salt, 1024, 32)
            else:
                key = hashlib.pbkdf2_hmac('sha256', secret, salt, out['iterations'], 32)
            out['aes_key'] = key.hex()
    out['exact'] = c.i == n
    return out


def build_private(r):
    version = r.get('version', 3)
    body = bytes.fromhex(r['id'])
    if version >= 2:
        mail = r.get('mail', '').encode('latin-1')
        body += bytes([len(mail)]) + mail
    if version == 3:
        body += bytes([r.get('key_type', 0)])
    data = bytes.fromhex(r['data'])
    body += struct.pack('>BHH', r.get('lock', 0), r.get('bits', 1024), r.get('d', len(data))) + data
    lock = r.get('lock', 0)
    if lock in (1, 2):
        body += bytes.fromhex(r.get('iv', '00' * 16)) + bytes.fromhex(r.get('salt', '00' * 64))
        if lock == 2 and 'iterations' in r:
            body += struct.pack('>I', r['iterations'])
    body += bytes.fromhex(r.get('extra', ''))
    body = body[:len(body) - r.get('cut', 0)]
    return bytes([version]) + struct.pack('>H', len(body)) + body + struct.pack('>H', crc16(0xFAFA, body))


def answer(r):
    op = r['op']
    if op == 'parse_public':
        return parse_public(bytes.fromhex(r['hex']))
    if op == 'build_public':
        return {'hex': build_public(r).hex()}
    if op == 'parse_private':
        secret = bytes.fromhex(r['secret']) if 'secret' in r else None
        return parse_private(bytes.fromhex(r['hex']), secret)
    if op == 'build_private':
        return {'hex': build_private(r).hex()}
    if op == 'verify':
        return {'ok': verify(bytes.fromhex(r['content']), bytes.fromhex(r['signature']),
                             bytes.fromhex(r['der']))}
    if op == 'crc16':
        return {'crc': crc16(r['init'], bytes.fromhex(r['hex']))}
    if op == 'pbkdf2':
        return {'hex': hashlib.pbkdf2_hmac(r['hash'], bytes.fromhex(r['secret']),
                                           bytes.fromhex(r['salt']), r['iterations'],
                                           r['length']).hex()}
    raise ValueError('unknown op ' + op)


def serve(answer_one):
    """Answers the JSON array of requests on stdin, one answer each."""
    requests = json.load(sys.stdin)
    out = []
    for r in requests:
        try:
            out.append(answer_one(r))
        except Exception as e:  # the test sees which request failed and why
            out.append({'error': repr(e)})
    print(json.dumps(out))


def main():
    serve(answer)


if __name__ == '__main__':
    main()
