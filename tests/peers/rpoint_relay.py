#!/usr/bin/env python3
"""A cloud router for several units at once, written from the wire format alone.

It accepts every unit's TCP link on a listening socket it is handed, answers
each unit's heartbeat as the cloud's central server would, and relays the
units' messages to each other: a message whose destination is another
unit's device id goes to that unit, a message without a destination goes to
every other unit (each unit keeps what belongs to its networks). What a unit
sends to nobody the router knows is dropped. Link keep-alives are answered
per link. The router ends when every unit that connected has closed its link
again (or after GIVE_UP_S), and prints one JSON object with what it relayed.

Frames and headers are read and written with the independent modules of this
folder (wcom_frames, wcom_network). Standard library only.

Command line: rpoint_relay.py LISTEN_FD UNITS
  LISTEN_FD: a listening TCP socket the units connect to (inherited).
  UNITS: how many units connect before the run can end.
"""

import json
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wcom_frames as wf  # noqa: E402
import wcom_network as wn  # noqa: E402

CENTRAL_DEV = "53455256000000000000345a606ee010"
T_REQUEST, T_RESPONSE = 8, 9
PROTO_WCOM = 1
CONTENT_RAW = 0

GIVE_UP_S = 240.0


class Link:
    def __init__(self, sock):
        self.sock = sock
        self.sock.setblocking(False)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rx = bytearray()
        self.tx = bytearray()
        self.unit = None  # the unit's device id, from the first message it sends
        self.closed = False

    def frames(self):
        """The bodies of the complete, CRC-checked data frames received."""
        rx = self.rx
        out = []
        while rx:
            if rx[0] not in wf.KINDS:
                del rx[0]
                continue
            if len(rx) < wf.HEAD_SIZE:
                break
            length = (rx[1] << 8) | rx[2]
            if wf.crc16_x25(bytes(rx[:3])) != ((rx[3] << 8) | rx[4]) or length > wf.MAX_BODY:
                del rx[:wf.HEAD_SIZE]
                continue
            if length == 0:
                del rx[:wf.HEAD_SIZE]
                if not self.tx:
                    self.tx += wf.encode(wf.KIND_KEEPALIVE)
                continue
            total = wf.HEAD_SIZE + length + 2
            if len(rx) < total:
                break
            kind = rx[0]
            body = bytes(rx[wf.HEAD_SIZE:wf.HEAD_SIZE + length])
            crc = (rx[total - 2] << 8) | rx[total - 1]
            del rx[:total]
            if wf.crc16_x25(body) == crc and kind == wf.KIND_DATA:
                out.append(body)
            if not self.tx:
                self.tx += wf.encode(wf.KIND_KEEPALIVE)
        return out


def main(argv):
    listener = socket.socket(fileno=int(argv[1]))
    expected = int(argv[2])
    links = []
    seen_units = 0
    stats = {"relayed": 0, "broadcast": 0, "dropped": 0, "heartbeats": 0, "units": 0}
    started = time.monotonic()
    while time.monotonic() - started < GIVE_UP_S:
        live = [link for link in links if not link.closed]
        if seen_units >= expected and not live:
            break
        readable, writable, _ = select.select([listener] + [l.sock for l in live],
                                              [l.sock for l in live if l.tx], [], 0.05)
        if listener in readable:
            sock, _ = listener.accept()
            links.append(Link(sock))
            seen_units += 1
            stats["units"] = seen_units
        for link in live:
            if link.sock in readable:
                try:
                    data = link.sock.recv(65536)
                except BlockingIOError:
                    data = None
                except ConnectionResetError:
                    data = b""
                if data == b"":
                    link.closed = True
                    link.sock.close()
                    continue
                if data:
                    link.rx += data
                    for body in link.frames():
                        route(link, links, body, stats)
            if not link.closed and link.sock in writable and link.tx:
                try:
                    n = link.sock.send(link.tx[:65536])
                    del link.tx[:n]
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    link.closed = True
    stats["seconds"] = round(time.monotonic() - started, 1)
    print(json.dumps(stats, sort_keys=True))
    return 0


def route(link, links, body, stats):
    try:
        h = wn.decode(body)
    except wn.HeaderError:
        stats["dropped"] += 1
        return
    src = h.get("src")
    if src and src[0] == "UUID" and link.unit is None:
        link.unit = src[1]
    dst = h.get("dst")
    method = h.get("method", [None, None])[1]
    if dst and dst[0] == "UUID" and dst[1] == CENTRAL_DEV:
        if h["type"] == T_REQUEST and method == "Heartbeat":
            stats["heartbeats"] += 1
            answer = {"type": T_RESPONSE, "proto": PROTO_WCOM, "content": CONTENT_RAW,
                      "id": h["id"], "sequence": ["UI64", 0], "network": h.get("network"),
                      "src": ["UUID", CENTRAL_DEV], "dst": h["src"], "function": h.get("function"),
                      "channel": h.get("channel"), "method": h["method"], "payload": "010000"}
            link.tx += wf.encode(wf.KIND_DATA, wn.encode(answer))
        return
    others = [l for l in links if l is not link and not l.closed]
    if not dst or dst[0] == "NONE":
        for other in others:
            other.tx += wf.encode(wf.KIND_DATA, body)
        stats["broadcast"] += 1
        return
    for other in others:
        if other.unit is not None and dst[0] == "UUID" and other.unit == dst[1]:
            other.tx += wf.encode(wf.KIND_DATA, body)
            stats["relayed"] += 1
            return
    stats["dropped"] += 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
