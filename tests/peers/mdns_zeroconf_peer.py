#!/usr/bin/env python3
"""An mDNS responder on a test network, published with python3-zeroconf.

Run inside a test's network namespace. It publishes, on the one address it is
given, a Shelly-like web service "_http._tcp", the same device's
"_shelly._tcp" service and a printer "_ipp._tcp", and answers questions for
them the way any responder on the network would. It shares no code with the
controller.

  mdns_zeroconf_peer.py --address A --goodbye-file F [--timeout S]

Prints "READY" once every service is published (probing done). When the file
F appears it withdraws the "_http._tcp" service (zeroconf sends its goodbye
records with TTL 0) and prints "GONE". It ends after S seconds (default 20).
"""

import argparse
import os
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

HTTP = ServiceInfo(
    "_http._tcp.local.",
    "shellyplug-s-C8C9A3._http._tcp.local.",
    port=80,
    properties={"gen": "1", "id": "shellyplug-s-C8C9A3"},
    server="shellyplug-s-C8C9A3.local.",
)
SHELLY = ServiceInfo(
    "_shelly._tcp.local.",
    "shellyplug-s-C8C9A3._shelly._tcp.local.",
    port=80,
    properties={"gen": "1", "app": "PlugS"},
    server="shellyplug-s-C8C9A3.local.",
)
PRINTER = ServiceInfo(
    "_ipp._tcp.local.",
    "Office printer._ipp._tcp.local.",
    port=631,
    properties={"rp": "ipp/print"},
    server="office-printer.local.",
)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--goodbye-file", required=True)
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()

    packed = socket.inet_aton(args.address)
    for info in (HTTP, SHELLY, PRINTER):
        info.addresses = [packed]

    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    try:
        for info in (HTTP, SHELLY, PRINTER):
            zc.register_service(info, allow_name_change=False)
        print("READY", flush=True)
        end = time.monotonic() + args.timeout
        gone = False
        while time.monotonic() < end:
            if not gone and os.path.exists(args.goodbye_file):
                zc.unregister_service(HTTP)
                print("GONE", flush=True)
                gone = True
            time.sleep(0.05)
    finally:
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
