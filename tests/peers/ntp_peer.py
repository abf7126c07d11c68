#!/usr/bin/env python3
"""A small SNTP server on 127.0.0.1 for the NTP client tests (RFC 4330).

Written from the packet format, not from the controller's code. A request is
48 bytes: leap indicator, version and mode in the first byte (mode 3 =
client), then stratum, poll, precision, root delay and dispersion, reference
id and four 64-bit timestamps (reference, originate, receive, transmit), each
32 bits of seconds since 1900-01-01 and 32 bits of fraction, big-endian. The
server's reply has mode 4, copies the client's transmit timestamp into its
originate field and carries its own time in the transmit timestamp.

  ntp_peer.py [--drop N] [--seconds S] [--fraction F] [--lengths L,L,...]
              [--answers K] [--timeout T]

Binds 127.0.0.1 on a free port and prints "PORT p". For each request it
prints "REQUEST <length> <hex>"; it ignores the first N requests (printing
"DROPPED"), and answers each later one with one datagram per length in L
(default 48): the reply cut or zero-padded to that length, with a transmit
time of S + i seconds (i the length's place in L, from 0) and F fraction. It stops after K answered requests (default 1) or T
seconds (default 20) and prints "END".
"""

import socket
import struct
import sys
import time


def arg(argv, name, default):
    if name in argv:
        return argv[argv.index(name) + 1]
    return default


def reply(request, seconds, fraction):
    version = (request[0] >> 3) & 0x7 if request else 3
    head = (0 << 6) | (version << 3) | 4
    originate = request[40:48] if len(request) >= 48 else bytes(8)
    return struct.pack(
        "!BBbbII4sII8sIIII",
        head, 2, 6, -20,           # mode 4, stratum 2, poll, precision
        0, 0, b"TEST",             # root delay, root dispersion, reference id
        seconds - 60, 0,           # reference timestamp
        originate,                 # the client's transmit timestamp
        seconds, 0,                # receive timestamp
        seconds, fraction)         # transmit timestamp


def main(argv):
    drop = int(arg(argv, "--drop", "0"))
    seconds = int(arg(argv, "--seconds", "3913056000"))
    fraction = int(arg(argv, "--fraction", "0"))
    lengths = [int(x) for x in arg(argv, "--lengths", "48").split(",")]
    answers = int(arg(argv, "--answers", "1"))
    timeout = float(arg(argv, "--timeout", "20"))

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print("PORT %d" % s.getsockname()[1], flush=True)
    end = time.monotonic() + timeout
    seen = 0
    answered = 0
    while answered < answers:
        left = end - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            request, client = s.recvfrom(4096)
        except socket.timeout:
            break
        seen += 1
        print("REQUEST %d %s" % (len(request), request.hex()), flush=True)
        if seen <= drop:
            print("DROPPED", flush=True)
            continue
        for i, n in enumerate(lengths):
            full = reply(request, seconds + i, fraction)
            s.sendto((full + bytes(max(0, n - len(full))))[:n], client)
        answered += 1
    print("END", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
