#!/usr/bin/python3
"""Makes the example content bundle of a local run, and the local test master
that certifies its publisher:

    examples/example_bundle.py RUN_DIR

writes, unless they are there already,
  RUN_DIR/example-keys/     the local test master's and the publisher's RSA
                            keys (openssl genrsa, 2048 bits)
  RUN_DIR/root/etc/vesk/master.public
                            the local test master's self-signed record, which
                            the unit takes as its master key at start
  RUN_DIR/bundles/example.bundle
                            a bundle with examples/heating.logic and
                            examples/heating.oled, its publisher certified by
                            the local test master, its manifest signed by the
                            publisher

The local test master is for a local run only: a unit that takes it as its
master trusts whatever its keys sign.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

import bundle_maker  # noqa: E402
import cert_records  # noqa: E402
import key_records  # noqa: E402

MASTER_ID = "6c6f6361-6c6d-4000-8000-000000000001"   # the local test master
PUBLISHER_ID = "6c6f6361-6c70-4000-8000-000000000002"
BUNDLE_ID = "e0000000-0000-4000-8000-0000000000e1"


def key(path):
    if not os.path.exists(path):
        subprocess.run(["openssl", "genrsa", "-out", path, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", path, "-RSAPublicKey_out", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return der


def record(ident, der, signer, signer_pem):
    return cert_records.record({"id": ident.replace("-", ""), "der": der.hex(), "bits": 2048, "version": 3,
                                "mail": "", "key_type": 0, "signer": signer.replace("-", ""),
                                "signer_pem": signer_pem})


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run = sys.argv[1]
    keys = os.path.join(run, "example-keys")
    os.makedirs(keys, exist_ok=True)
    os.makedirs(os.path.join(run, "root", "etc", "vesk"), exist_ok=True)
    os.makedirs(os.path.join(run, "bundles"), exist_ok=True)
    master_pem = os.path.join(keys, "master.pem")
    publisher_pem = os.path.join(keys, "publisher.pem")
    master_file = os.path.join(run, "root", "etc", "vesk", "master.public")
    bundle = os.path.join(run, "bundles", "example.bundle")
    if os.path.exists(master_file) and os.path.exists(bundle):
        return
    master_der = key(master_pem)
    publisher_der = key(publisher_pem)
    master = record(MASTER_ID, master_der, MASTER_ID, master_pem)
    publisher = record(PUBLISHER_ID, publisher_der, MASTER_ID, master_pem)
    with open(master_file + ".tmp", "wb") as f:
        f.write(master)
    os.replace(master_file + ".tmp", master_file)
    members = []
    for name in ("heating.logic", "heating.oled"):
        with open(os.path.join(HERE, name)) as f:
            members.append({"path": name, "text": f.read()})
    bundle_maker.make({"out": bundle + ".tmp", "key": publisher.hex(), "pem": publisher_pem,
                       "manifest": {"uuid": BUNDLE_ID, "name": "Example heating", "version": "1.0.0",
                                    "description": "A setpoint and its page", "entry": "heating.logic",
                                    "autostart": True, "authors": ["Vesk"]},
                       "members": members})
    os.replace(bundle + ".tmp", bundle)
    print("example bundle: %s (master %s)" % (bundle, master_file))


if __name__ == "__main__":
    main()
