#!/usr/bin/env python3
"""A stand-in controller on the local network for the framed UDP link tests.

Each datagram of a framed UDP link holds exactly one link frame of kind data
(0xFF, a 16-bit body length, the CRC-16/X-25 of those 3 bytes, the body and,
for a body that is not empty, the CRC-16/X-25 of the body). Frames are read
and written with wcom_frames.py, which shares no code with the controller.

Run inside a network namespace that the test made (ip netns exec ...); it
only binds and sends where it is told to.

  listen --port P [--group G --iface A] [--count N] [--timeout S]
      Binds 0.0.0.0:P (joins group G on the interface with address A),
      prints "READY", then one line per datagram:
        DGRAM {"to": destination address, "length": bytes,
               "frames": wcom_frames.decode(datagram)}
      until N datagrams came or S seconds (default 10) passed; then "END".

  send --to ADDR --port P [--bind A] HEX [HEX ...]
      Sends each hex text as one datagram to ADDR:P from address A (port 0),
      with broadcasts allowed and a multicast TTL of 1 through A, and prints
      "SENT n".

  frame HEX
      Prints the data frame of the body (hex) as hex, for building datagrams.
"""

import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wcom_frames  # noqa: E402

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def arg(argv, name, default=None):
    if name in argv:
        return argv[argv.index(name) + 1]
    return default


def listen(argv):
    port = int(arg(argv, "--port"))
    group = arg(argv, "--group")
    iface = arg(argv, "--iface", "0.0.0.0")
    count = int(arg(argv, "--count", "1000000"))
    timeout = float(arg(argv, "--timeout", "10"))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", port))
    if group:
        mreq = socket.inet_aton(group) + socket.inet_aton(iface)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print("READY", flush=True)
    end = time.monotonic() + timeout
    seen = 0
    while seen < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([s], [], [], left)
        if not ready:
            break
        data, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(12))
        to = ""
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
                # struct in_pktinfo: interface index, local address, destination
                _, _, dst = struct.unpack("I4s4s", value[:12])
                to = socket.inet_ntoa(dst)
        line = {"to": to, "length": len(data), "frames": wcom_frames.decode(data)}
        print("DGRAM " + json.dumps(line), flush=True)
        seen += 1
    print("END", flush=True)
    return 0


def send(argv):
    to = arg(argv, "--to")
    port = int(arg(argv, "--port"))
    bind = arg(argv, "--bind", "0.0.0.0")
    # The hex texts are the arguments left once the options are taken out.
    rest = argv[:]
    for name in ("--to", "--port", "--bind"):
        if name in rest:
            i = rest.index(name)
            del rest[i:i + 2]
    payloads = rest
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    if bind != "0.0.0.0":
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(bind))
    s.bind((bind, 0))
    n = 0
    for text in payloads:
        s.sendto(bytes.fromhex(text), (to, port))
        n += 1
    print("SENT %d" % n, flush=True)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "listen":
        return listen(argv[2:])
    if len(argv) >= 2 and argv[1] == "send":
        return send(argv[2:])
    if len(argv) >= 3 and argv[1] == "frame":
        print(wcom_frames.encode(wcom_frames.KIND_DATA, bytes.fromhex(argv[2])).hex())
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
