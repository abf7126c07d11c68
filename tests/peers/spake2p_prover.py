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

The rest of the enrolling app's side of the exchange:
  sealed frame  counter (u64 big-endian) || AES-128-CCM(plaintext) || tag (16);
                nonce = direction (1 app to unit, 2 unit to app) || counter
                (u64 big-endian) || four zero bytes; associated data = the
                message name in ASCII; the app seals with the first half of
                the session key and opens with the second
  segments      "OtSeg" payloads: index, count, up to 445 data bytes of
                name length (1) || name || sealed frame
  rendezvous    the network id: the name-based (SHA-1) uuid of the namespace
                6f1c2a3e-4d5b-4c6a-9e7f-2b3c4d5e6f70 and the 16 code characters
  owner proof   the 98 signed bytes: the 34-byte owner-proof label || device
                uuid || owner uuid || HMAC-SHA256(session key, label)

Reads a JSON array of requests on stdin and prints a JSON array of answers.
Byte strings travel as lower-case hex.
"""
import hashlib
import hmac
import os
import struct
import uuid

import ecdsa
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import key_records

CURVE = ecdsa.NIST256p.curve
G = ecdsa.NIST256p.generator
ORDER = ecdsa.NIST256p.order

# The fixed labels the enrolling app shares with the unit.
PAKE_LABEL = b'Vesk enrollment PAKE ctx v1'
SESSION_KEY_LABEL = b'Vesk enrollment PAKE session key 1'
OWNER_PROOF_LABEL = b'Vesk enrollment owner proof v1 ...'
assert len(PAKE_LABEL) == 27 and len(SESSION_KEY_LABEL) == 34 and len(OWNER_PROOF_LABEL) == 34
SEGMENT = 445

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


def nonce(direction, counter):
    return bytes([direction]) + struct.pack('>Q', counter) + bytes(4)


def seal(key, direction, counter, name, plaintext):
    sealed = AESCCM(key, tag_length=16).encrypt(nonce(direction, counter), plaintext, name.encode('ascii'))
    return struct.pack('>Q', counter) + sealed


def unseal(key, direction, name, frame):
    counter = struct.unpack('>Q', frame[:8])[0]
    return counter, AESCCM(key, tag_length=16).decrypt(nonce(direction, counter), frame[8:], name.encode('ascii'))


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
    if op == 'seal':
        key = bytes.fromhex(r['key'])
        return {'frame': seal(key[:16], 1, r['counter'], r['name'], bytes.fromhex(r['plaintext'])).hex()}
    if op == 'open':
        key = bytes.fromhex(r['key'])
        try:
            counter, text = unseal(key[16:], 2, r['name'], bytes.fromhex(r['frame']))
        except Exception:
            return {'ok': False}
        return {'ok': True, 'counter': counter, 'plaintext': text.hex()}
    if op == 'segments':
        name = r['name'].encode('ascii')
        data = bytes([len(name)]) + name + bytes.fromhex(r['frame'])
        parts = [data[i:i + SEGMENT] for i in range(0, len(data), SEGMENT)]
        return {'segments': [(bytes([i, len(parts)]) + p).hex() for i, p in enumerate(parts)]}
    if op == 'reassemble':
        data = b''
        payloads = [bytes.fromhex(h) for h in r['segments']]
        for i, p in enumerate(payloads):
            assert p[0] == i and p[1] == len(payloads), 'segment out of order'
            assert len(p) - 2 == SEGMENT or i == len(payloads) - 1, 'short segment'
            data += p[2:]
        n = data[0]
        return {'name': data[1:1 + n].decode('ascii'), 'frame': data[1 + n:].hex()}
    if op == 'network':
        code = r['code'].replace('-', '').upper()
        return {'uuid': str(uuid.uuid5(uuid.UUID('6f1c2a3e-4d5b-4c6a-9e7f-2b3c4d5e6f70'), code))}
    if op == 'proof_bytes':
        key = bytes.fromhex(r['key'])
        binding = hmac.new(key, OWNER_PROOF_LABEL, hashlib.sha256).digest()
        return {'hex': (OWNER_PROOF_LABEL + bytes.fromhex(r['device']) + bytes.fromhex(r['owner']) + binding).hex()}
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
