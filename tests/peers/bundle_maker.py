"""Content bundles made outside the unit: zip archives written by Python's
zipfile, manifests by Python's json, hashes by hashlib and the publisher's
signature by openssl (PKCS #1 v1.5 over the bare SHA-256 digest of the
manifest's bytes, as cert_records signs records).

Reads a JSON array of requests on stdin and prints a JSON array of answers
{"path": the file written}. A request:
  out          the bundle file to write
  key          hex of the publisher's key record ("publickey.cpk")
  pem          the PEM file that signs the manifest
  manifest     the manifest object; its "files" is filled from the members
               unless it has one
  manifest_text  the manifest's bytes as text instead (nothing filled)
  members      [{"path", "text" or "hex", "list" (default true),
                 "sha256" (listed instead of the real hash),
                 "size" (a declared size instead of the real one)}], in
               archive order
  omit         fixed members to leave out
  signature    hex of a signature instead of the one made
  directories  directory entries to add before the members
"""
import hashlib
import json
import struct
import zipfile

import cert_records
import key_records


def member_bytes(m):
    return bytes.fromhex(m['hex']) if 'hex' in m else m.get('text', '').encode()


def make(r):
    members = r.get('members', [])
    if 'manifest_text' in r:
        manifest = r['manifest_text'].encode()
    else:
        doc = dict(r.get('manifest', {}))
        if 'files' not in doc:
            doc['files'] = [{'path': m['path'], 'sha256': m.get('sha256', hashlib.sha256(member_bytes(m)).hexdigest())}
                            for m in members if m.get('list', True)]
        manifest = json.dumps(doc, indent=2).encode()
    signature = (bytes.fromhex(r['signature']) if 'signature' in r
                 else cert_records.sign(r['pem'], hashlib.sha256(manifest).digest()))
    omit = set(r.get('omit', []))
    with zipfile.ZipFile(r['out'], 'w', zipfile.ZIP_DEFLATED) as z:
        for d in r.get('directories', []):
            z.writestr(zipfile.ZipInfo(d), b'')
        for name, data in (('publickey.cpk', bytes.fromhex(r['key'])), ('manifest.json', manifest),
                           ('signature.bin', signature)):
            if name not in omit:
                z.writestr(name, data)
        for m in members:
            z.writestr(m['path'], member_bytes(m))
    lie = [m for m in members if 'size' in m]
    if lie:
        declare_sizes(r['out'], {m['path']: m['size'] for m in lie})
    return {'path': r['out']}


def declare_sizes(path, sizes):
    """Rewrites the uncompressed size of the named members in both the local
    and the central headers, leaving their data as it is."""
    data = bytearray(open(path, 'rb').read())
    i = 0
    while True:
        i = data.find(b'PK', i)
        if i < 0:
            break
        sig = bytes(data[i:i + 4])
        if sig == b'PK\x03\x04':
            n, k = struct.unpack('<HH', data[i + 26:i + 30])
            name = data[i + 30:i + 30 + n].decode()
            if name in sizes:
                struct.pack_into('<I', data, i + 22, sizes[name])
        elif sig == b'PK\x01\x02':
            n, k, c = struct.unpack('<HHH', data[i + 28:i + 34])
            name = data[i + 46:i + 46 + n].decode()
            if name in sizes:
                struct.pack_into('<I', data, i + 24, sizes[name])
        i += 4
    open(path, 'wb').write(bytes(data))


def main():
    key_records.serve(make)


if __name__ == '__main__':
    main()
