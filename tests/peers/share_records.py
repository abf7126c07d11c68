"""Share records made outside the unit: grants, revocations and transfers,
little-endian, written from the record layouts alone and signed by openssl.

Grant (416 bytes): version u8, grantId 16, epoch u32, device id 16,
recipient 16, mail 65 (zero-padded), key pin 16, scope u32, issuedAt u64,
expiresAt u64, signature algorithm u8 (1 = 128, 2 = 256 bytes), signature
256 (zero-padded), 5 zero bytes. Signed: the 15-byte grant label and bytes
0..153.

Revocation (302 bytes): version u8, device id 16, grantId 16 (nil = all),
epoch u32, issued u64, algorithm u8, signature 256. Signed: the 16-byte
revocation label and bytes 0..44.

Transfer (389 + n bytes): version u8, transfer id 16, device id 16,
newOwnerId 16, newOwnerMail 65, n u16, key n, issued u64, expiry u64,
algorithm u8, signature 256. Signed: the 14-byte transfer label and bytes
0..131+n.

Shares region: version u8, epoch u32, grant count u8, tombstone count u8,
9 zero bytes, the grants, then the tombstones (16 bytes each).

The signature is PKCS #1 v1.5 over the bare SHA-256 digest of the signed
bytes, made with "openssl pkeyutl -sign" from the signer's PEM file; no
signer_pem leaves the signature zero (algorithm as given).

Reads a JSON array of requests {"kind": "grant" | "revoke" | "transfer" |
"region" | "proof", fields...} on stdin and prints a JSON array of
answers {"hex": bytes, "body": signed bytes}.
"""
import hashlib
import struct
import subprocess
import uuid as uuidlib

import key_records

GRANT_LABEL = b'VeskShareGrant1'
REVOKE_LABEL = b'VeskShareRevoke1'
TRANSFER_LABEL = b'VeskTransfer01'
assert len(GRANT_LABEL) == 15 and len(REVOKE_LABEL) == 16 and len(TRANSFER_LABEL) == 14


def uid(text):
    return uuidlib.UUID(text).bytes if text else bytes(16)


def mail(text):
    raw = text.encode('utf-8')
    assert len(raw) <= 64
    return raw + bytes(65 - len(raw))


def sign(pem, signed):
    if not pem:
        return b''
    digest = hashlib.sha256(signed).digest()
    out = subprocess.run(['openssl', 'pkeyutl', '-sign', '-inkey', pem, '-pkeyopt', 'rsa_padding_mode:pkcs1'],
                         input=digest, capture_output=True, check=True)
    return out.stdout


def algorithm(r, signature):
    if 'alg' in r:
        return r['alg']
    return 2 if len(signature) == 256 else 1


def grant(r):
    head = struct.pack('<B16sI16s16s65s16sIQQ', r.get('version', 1), uid(r['grantId']), r.get('epoch', 0),
                       uid(r['device']), uid(r.get('recipient', '')), mail(r.get('mail', '')),
                       bytes.fromhex(r.get('pin', '00' * 16)), r.get('scope', 1), r.get('issuedAt', 0),
                       r.get('expiresAt', 0))
    assert len(head) == 154
    signature = sign(r.get('signer_pem'), GRANT_LABEL + head)
    out = head + bytes([algorithm(r, signature)]) + signature.ljust(256, b'\0') + bytes(5)
    assert len(out) == 416
    return out, GRANT_LABEL + head


def revoke(r):
    head = struct.pack('<B16s16sIQ', r.get('version', 1), uid(r['device']), uid(r.get('grantId', '')),
                       r.get('epoch', 0), r.get('issuedAt', 0))
    assert len(head) == 45
    signature = sign(r.get('signer_pem'), REVOKE_LABEL + head)
    out = head + bytes([algorithm(r, signature)]) + signature.ljust(256, b'\0')
    assert len(out) == 302
    return out, REVOKE_LABEL + head


def transfer(r):
    key = bytes.fromhex(r.get('key', ''))
    head = struct.pack('<B16s16s16s65sH', r.get('version', 1), uid(r.get('transferId', '')), uid(r['device']),
                       uid(r.get('newOwnerId', '')), mail(r.get('newOwnerMail', '')), len(key))
    head += key + struct.pack('<QQ', r.get('issuedAt', 0), r.get('expiry', 0))
    assert len(head) == 132 + len(key)
    signature = sign(r.get('signer_pem'), TRANSFER_LABEL + head)
    out = head + bytes([algorithm(r, signature)]) + signature.ljust(256, b'\0')
    assert len(out) == 389 + len(key)
    return out, TRANSFER_LABEL + head


def region(r):
    grants = [bytes.fromhex(g) for g in r.get('grants', [])]
    stones = [uid(t) for t in r.get('tombstones', [])]
    out = struct.pack('<BIBB9x', r.get('version', 1), r.get('epoch', 0), r.get('grant_count', len(grants)),
                      r.get('tombstone_count', len(stones)))
    return out + b''.join(grants) + b''.join(stones), b''


def proof(r):
    """The possession proof of a recipient key: the key's signature over the
    recipient's 16-byte id followed by the key's RSA public DER."""
    signed = uid(r['recipient']) + bytes.fromhex(r['der'])
    return sign(r['signer_pem'], signed), signed


def answer(r):
    kinds = {'grant': grant, 'revoke': revoke, 'transfer': transfer, 'region': region, 'proof': proof}
    made, body = kinds[r['kind']](r)
    return {'hex': made.hex(), 'body': body.hex()}


def main():
    key_records.serve(answer)


if __name__ == '__main__':
    main()
