"""Certificates made outside the unit: key records from the independent
writer of key_records.py, signed by openssl.

A signed record's signature is PKCS #1 v1.5 (block type 1) over the bare
SHA-256 digest of its signed content (id, [mail length, mail, key type],
expiry, key DER), made with "openssl pkeyutl -sign" from the signer's PEM
file, so no code of the unit takes part.

Reads a JSON array of requests (the fields of key_records.build_public, plus
"signer_pem" for a signed record and "signer" for its signer id) on stdin and
prints a JSON array of answers {"hex": record}.
"""
import hashlib
import subprocess

import key_records


def sign(pem, digest):
    out = subprocess.run(['openssl', 'pkeyutl', '-sign', '-inkey', pem, '-pkeyopt', 'rsa_padding_mode:pkcs1'],
                         input=digest, capture_output=True, check=True)
    return out.stdout


def record(r):
    unsigned = dict(r, sig_bits=0)
    raw = key_records.build_public(unsigned)
    if not r.get('signer_pem'):
        return raw
    content = bytes.fromhex(key_records.parse_public(raw)['content'])
    signature = sign(r['signer_pem'], hashlib.sha256(content).digest())
    signed = dict(r, sig_bits=len(signature) * 8, signature=signature.hex())
    return key_records.build_public(signed)


def main():
    key_records.serve(lambda r: {'hex': record(r).hex()})


if __name__ == '__main__':
    main()
