#!/usr/bin/env python3
"""A misbehaving DNS resolver on a loopback UDP port.

Written from RFC 1035 alone (header, question, resource records, compression
pointers) and sharing nothing with the controller. It binds 127.0.0.1 on a
port the kernel picks, prints "PORT <n>" on one line and answers queries for
type A one at a time, in the order they arrive. What it sends depends on the
first label of the question name:

  slow.*     waits 0.4 s, then answers 10.0.<n>.1, n counting the queries
             for that name (1 for the first), so a test can tell the answer to
             a re-sent query from the answer to the first one
  wrongid.*  first an answer 10.66.66.66 whose id is not the query's, then
             after 0.1 s the right answer 10.0.0.2
  loop.*     first an answer whose record name is a compression pointer to
             itself, then one whose pointer leads forward to a pointer back,
             then after 0.1 s the right answer 10.0.0.3
  silent.*   never answers
  anything else: the answer 10.0.0.9 at once

It runs until it is killed.
"""

import socket
import struct
import sys
import time


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def parse_query(data):
    """(id, name, question bytes) of a query without compression."""
    if len(data) < 12:
        return None
    qid = struct.unpack(">H", data[:2])[0]
    pos = 12
    labels = []
    while True:
        if pos >= len(data):
            return None
        n = data[pos]
        if n == 0:
            pos += 1
            break
        if n >= 0x40:
            return None
        labels.append(data[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    if pos + 4 > len(data):
        return None
    return qid, ".".join(labels), data[12:pos + 4]


def header(qid, ancount):
    # QR, RD and RA set, no error; one question.
    return struct.pack(">HHHHHH", qid, 0x8180, 1, ancount, 0, 0)


def a_answer(qid, question, address, ttl=300):
    record = b"\xc0\x0c" + struct.pack(">HHiH", 1, 1, ttl, 4) + socket.inet_aton(address)
    return header(qid, 1) + question + record


def self_loop(qid, question):
    # The record name sits at 12 + len(question) and points at itself.
    at = 12 + len(question)
    record = struct.pack(">H", 0xC000 | at) + struct.pack(">HHiH", 1, 1, 300, 4) + socket.inet_aton("10.7.7.7")
    return header(qid, 1) + question + record


def forward_loop(qid, question):
    # The name points forward to a second pointer that points back at it.
    at = 12 + len(question)
    record = struct.pack(">H", 0xC000 | (at + 2)) + struct.pack(">H", 0xC000 | at)
    record += struct.pack(">HHiH", 1, 1, 300, 4) + socket.inet_aton("10.7.7.8")
    return header(qid, 1) + question + record


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    asked = {}
    while True:
        data, peer = sock.recvfrom(4096)
        query = parse_query(data)
        if query is None:
            continue
        qid, name, question = query
        first = name.split(".")[0].lower()
        asked[name] = asked.get(name, 0) + 1
        if first == "silent":
            continue
        if first == "slow":
            time.sleep(0.4)
            sock.sendto(a_answer(qid, question, "10.0.%d.1" % asked[name]), peer)
        elif first == "wrongid":
            sock.sendto(a_answer(qid ^ 0x5555, question, "10.66.66.66"), peer)
            time.sleep(0.1)
            sock.sendto(a_answer(qid, question, "10.0.0.2"), peer)
        elif first == "loop":
            sock.sendto(self_loop(qid, question), peer)
            sock.sendto(forward_loop(qid, question), peer)
            time.sleep(0.1)
            sock.sendto(a_answer(qid, question, "10.0.0.3"), peer)
        else:
            sock.sendto(a_answer(qid, question, "10.0.0.9"), peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
