"""Independent SPAKE2+ prover and commissioning verifier writer.

Written from the description of the enrollment exchange alone, so that the
unit's verifier is checked against a second implementation (python3-ecdsa for
the P-256 arithmetic, hashlib, hmac and python3-cryptography's HKDF):
  setup code    16 ASCII characters; PBKDF2-HMAC-SHA256(code, salt,
                iterations, 80 bytes); w0, w1 = the two 40-byte halves as
                big-endian numbers modulo the group order; L = w1 * G
  context       SHA-256(PAKE label (27 bytes) || device id short text ||
                salt || iterations as u32 little-endian)
  shares        X = x * G + w0 * M; the verifier answers Y and cB
  key schedule  TT = context, two empty identities, M, N, X, Y, Z, V, w0,
                each as u64 little-endian length and bytes; Ka || Ke =
                SHA-256(TT); KcA || KcB = HKDF(no salt, Ka, "ConfirmationKeys",
                32); cA = HMAC(KcA, Y), cB = HMAC(KcB, X)
  session key   HKDF(salt = context, Ke, session-key label (34 bytes), 32)
  verifier file version, kind, salt length n, reserved, iterations (u32 LE),
                w0, L, salt, CRC-16 (little-endian) over all before it,
                started at 0x5AC3 (the CRC of key_records.py)

Reads a JSON array of requests on stdin and prints a JSON array of answers.
Byte strings travel as lower-case hex.
"""
import hashlib
import hmac
import os
import struct

import ecdsa
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import key_records

CURVE = ecdsa.NIST256p.curve
G = ecdsa.NIST256p.generator
ORDER = ecdsa.NIST256p.order

# The fixed labels the enrolling app shares with the unit.
PAKE_LABEL = b'Vesk enrollment PAKE ctx v1'
SESSION_KEY_LABEL = b'Vesk enrollment PAKE session key 1'
assert len(PAKE_LABEL) == 27 and len(SESSION_KEY_LABEL) == 34

M = bytes.fromhex('04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f'
                  '5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20')
N = bytes.fromhex('04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49'
                  '07d60aa6bfade45008a636337f5168c64d9bd36034808cd564490b1e656edbe7')


def point(b):
    assert len(b) == 65 and b[0] == 4, 'not an uncompressed point'
    x = int.from_bytes(b[1:33], 'big')
    y = int.from_bytes(b[33:], 'big')
    assert CURVE.contains_point(x, y), 'not on the curve'
    return ecdsa.ellipticcurve.PointJacobi(CURVE, x, y, 1, ORDER)


def encode(p):
    p = p.to_affine()
    return b'\x04' + p.x().to_bytes(32, 'big') + p.y().to_bytes(32, 'big')


def scalars(code, salt, iterations):
    ws = hashlib.pbkdf2_hmac('sha256', code.encode('ascii'), salt, iterations, 80)
    return int.from_bytes(ws[:40], 'big') % ORDER, int.from_bytes(ws[40:], 'big') % ORDER


def context(device, salt, iterations):
    return hashlib.sha256(PAKE_LABEL + device.encode('ascii') + salt + struct.pack('<I', iterations)).digest()


def hkdf(ikm, salt, info, n):
    return HKDF(hashes.SHA256(), n, salt, info).derive(ikm)


def schedule(ctx, X, Y, Z, V, w0):
    tt = b''
    for item in (ctx, b'', b'', M, N, X, Y, Z, V, w0.to_bytes(32, 'big')):
        tt += struct.pack('<Q', len(item)) + item
    assert len(tt) == 534
    h = hashlib.sha256(tt).digest()
    ka, ke = h[:16], h[16:]
    kc = hkdf(ka, None, b'ConfirmationKeys', 32)
    ca = hmac.new(kc[:16], Y, hashlib.sha256).digest()
    cb = hmac.new(kc[16:], X, hashlib.sha256).digest()
    return ke, ca, cb


def common(r):
    return r['code'], bytes.fromhex(r['salt']), r['iterations']


def answer(r):
    op = r['op']
    if op == 'verifier':
        code, salt, iterations = common(r)
        w0, w1 = scalars(code, salt, iterations)
        return {'w0': w0.to_bytes(32, 'big').hex(), 'L': encode(G * w1).hex()}
    if op == 'share':
        code, salt, iterations = common(r)
        w0, _ = scalars(code, salt, iterations)
        x = int.from_bytes(os.urandom(32), 'big') % (ORDER - 1) + 1
        X = encode(G * x + point(M) * w0)
        return {'x': '%064x' % x, 'X': X.hex()}
    if op == 'finish':
        code, salt, iterations = common(r)
        w0, w1 = scalars(code, salt, iterations)
        ctx = context(r['device'], salt, iterations)
        x = int(r['x'], 16)
        X = encode(G * x + point(M) * w0)
        Y = bytes.fromhex(r['Y'])
        blinded = point(Y) + point(N) * (ORDER - w0)
        Z = encode(blinded * x)
        V = encode(blinded * w1)
        ke, ca, cb = schedule(ctx, X, Y, Z, V, w0)
        out = {'cB_ok': hmac.compare_digest(cb, bytes.fromhex(r['cB']))}
        if out['cB_ok']:
            out['cA'] = ca.hex()
            out['key'] = hkdf(ke, ctx, SESSION_KEY_LABEL, 32).hex()
        return out
    if op == 'file':
        n = r.get('salt_length', len(bytes.fromhex(r['salt'])))
        body = bytes([r.get('version', 1), r.get('kind', 1), n, r.get('reserved', 0)])
        body += struct.pack('<I', r['iterations']) + bytes.fromhex(r['w0']) + bytes.fromhex(r['L'])
        body += bytes.fromhex(r['salt'])
        return {'hex': (body + struct.pack('<H', key_records.crc16(0x5AC3, body))).hex()}
    raise ValueError('unknown op ' + op)


def main():
    key_records.serve(answer)


if __name__ == '__main__':
    main()
