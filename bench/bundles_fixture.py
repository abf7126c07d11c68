#!/usr/bin/python3
"""The bundles of the bundle benchmark, made as the tests make theirs
(tests/peers/bundle_maker.py, openssl keys and signatures):

    bench/bundles_fixture.py FOLDER

writes into FOLDER
  master.public         a self-signed 2048-bit master record
  publisher.pub.pem     the publisher's public key, for openssl
  big.bundle            one bundle of about 10 MiB: five fonts of random
                        bytes (just under 2 MiB each) and an application
  folder/NN.bundle      20 bundles holding 50 applications in all, two or
                        three a bundle, each of 200 blocks
and, for every bundle, NAME.manifest and NAME.sig beside it (the manifest
and its signature, for openssl's check).
"""
import os
import random
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

import bundle_maker  # noqa: E402
import cert_records  # noqa: E402

MASTER_ID = "62656e63-686d-4000-8000-000000000001"
PUBLISHER_ID = "62656e63-6870-4000-8000-000000000002"


def key(path):
    if not os.path.exists(path):
        subprocess.run(["openssl", "genrsa", "-out", path, "2048"], check=True, capture_output=True)
    return subprocess.run(["openssl", "rsa", "-in", path, "-RSAPublicKey_out", "-outform", "DER"], check=True,
                          capture_output=True).stdout


def record(ident, der, signer, pem):
    return cert_records.record({"id": ident.replace("-", ""), "der": der.hex(), "bits": 2048, "version": 3,
                                "mail": "", "key_type": 0, "signer": signer.replace("-", ""), "signer_pem": pem})


def logic(n, blocks=200):
    ident = "b0000000-0000-4000-8000-%012x" % n
    block = [{"id": 1, "type": 4, "uuid": "00000000-0000-4000-8000-%012x" % (n * 1000 + 1),
              "constant": {"Scope": 3, "Name": "In", "Value": n}}]
    for b in range(2, blocks + 1):
        block.append({"id": b, "type": 5, "uuid": "00000000-0000-4000-8000-%012x" % (n * 1000 + b),
                      "constant": {"Scope": 3, "Name": "Out%d" % b},
                      "input": [{"type": "DEC", "name": "Input", "output": "Output", "block": 1}]})
    import json
    return json.dumps({"version": 3, "id": ident, "name": "App %d" % n, "block": block})


def make(folder, out, uuid, members, key_hex, pem):
    bundle_maker.make({"out": out, "key": key_hex, "pem": pem,
                       "manifest": {"uuid": uuid, "name": os.path.basename(out), "version": "1.0.0"},
                       "members": members})
    with zipfile.ZipFile(out) as z:
        with open(out + ".manifest", "wb") as f:
            f.write(z.read("manifest.json"))
        with open(out + ".sig", "wb") as f:
            f.write(z.read("signature.bin"))


def main():
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "folder"), exist_ok=True)
    master_pem = os.path.join(folder, "master.pem")
    publisher_pem = os.path.join(folder, "publisher.pem")
    master = record(MASTER_ID, key(master_pem), MASTER_ID, master_pem)
    publisher = record(PUBLISHER_ID, key(publisher_pem), MASTER_ID, master_pem).hex()
    with open(os.path.join(folder, "master.public"), "wb") as f:
        f.write(master)
    subprocess.run(["openssl", "rsa", "-in", publisher_pem, "-pubout", "-out",
                    os.path.join(folder, "publisher.pub.pem")], check=True, capture_output=True)
    rnd = random.Random(1)
    big = [{"path": "fonts/f%d.font" % i, "hex": rnd.randbytes((2 << 20) - (1 << 17)).hex()} for i in range(5)]
    big.append({"path": "apps/main.logic", "text": logic(1000)})
    make(folder, os.path.join(folder, "big.bundle"), "c0000000-0000-4000-8000-00000000b001", big, publisher,
         publisher_pem)
    n = 0
    for b in range(20):
        count = 3 if b < 10 else 2
        members = [{"path": "apps/app%d.logic" % (n + i), "text": logic(n + i)} for i in range(count)]
        n += count
        make(folder, os.path.join(folder, "folder", "%02d.bundle" % b), "c0000000-0000-4000-8000-%012x" % (b + 1),
             members, publisher, publisher_pem)


if __name__ == "__main__":
    main()
