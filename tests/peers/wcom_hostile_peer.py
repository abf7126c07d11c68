#!/usr/bin/env python3
"""A misbehaving cloud router for the unit, written from the wire format alone.

It accepts the unit's TCP link on a listening socket it is handed, plays the
cloud's central server well enough to keep the unit's heartbeat answered,
and then runs one hostile scenario against it: garbage, damaged frames,
malformed headers, segmented transfers, compressed bombs, wide JSON, bursts,
"Sign" floods, "UTC" broadcasts of values a clock cannot hold, ids too long
for a segmented answer. Afterwards it checks that the link is still the first
one, that heartbeats still come, and that a well-formed request is answered.
It prints one JSON object with what it saw.

Frames and network headers are written and read with the independent
modules of this folder (wcom_frames, wcom_network); nothing here comes from
the controller's code. Standard library only.

Command line: wcom_hostile_peer.py SCENARIO LISTEN_FD
  LISTEN_FD: a listening TCP socket the unit connects to (inherited).
  stdin: JSON with optional "unit_key" (hex of the unit's public key in DER,
  for the independent check of a "Sign" answer).
"""

import json
import os
import random
import select
import socket
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wcom_frames as wf  # noqa: E402
import wcom_network as wn  # noqa: E402
from key_records import verify as verify_signature  # noqa: E402

CENTRAL_NET = "0511f1e811694bcba59ba6ef7c3eeb38"
CENTRAL_DEV = "53455256000000000000345a606ee010"
PEER_DEV = "0badc0de000040008000000000000001"

T_SERVICE, T_SERVICE_REQUEST, T_SERVICE_RESPONSE = 1, 2, 3
T_REQUEST, T_RESPONSE, T_CONFIRM_RESPONSE = 8, 9, 10
T_SEGMENT_REQUEST, T_SEGMENT_RESPONSE = 11, 12
PROTO_WCOM = 1
CONTENT_RAW, CONTENT_JSON = 0, 2

# Safety only: a scenario that gets nowhere ends after this much real time.
GIVE_UP_S = 120.0


# The frames' CRC-16/X-25, one table step per byte (the module's bitwise form
# is too slow for floods of thousands of frames); checked against it below.
_TABLE = []
for _byte in range(256):
    _reg = _byte
    for _ in range(8):
        _reg = (_reg >> 1) ^ 0x8408 if _reg & 1 else _reg >> 1
    _TABLE.append(_reg)


def crc16(data):
    reg = 0xFFFF
    for byte in data:
        reg = (reg >> 8) ^ _TABLE[(reg ^ byte) & 0xFF]
    return reg ^ 0xFFFF


for _sample in (b"", b"123456789", bytes(range(256))):
    assert crc16(_sample) == wf.crc16_x25(_sample)


def frame(body, kind=0xFF):
    """A link frame, as wcom_frames.encode writes it."""
    head = bytes([kind, len(body) >> 8, len(body) & 0xFF])
    out = head + struct.pack(">H", crc16(head))
    if body:
        out += body + struct.pack(">H", crc16(body))
    return out


assert frame(b"abc") == wf.encode(wf.KIND_DATA, b"abc")


class Gone(Exception):
    """The link went away or the run took far too long."""


class Router:
    def __init__(self, listener):
        self.listener = listener
        listener.settimeout(60)
        self.sock, _ = listener.accept()
        self.sock.setblocking(False)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.accepted = 1
        self.rx = bytearray()
        self.tx = bytearray()
        self.started = time.monotonic()
        self.unit = None          # the unit's device id (UUID hex) from its heartbeat
        self.core = None          # (network, function) of the unit's core session
        self.heartbeats = 0       # heartbeats answered
        self.confirms = 0         # ConfirmResponses of the heartbeat answers
        self.keepalives = 0
        self.frames_in = 0
        self.listeners = []       # callables(header) for every message
        self.next_id = 1

    # ---- the wire --------------------------------------------------------------------

    def new_id(self):
        self.next_id = (self.next_id % 65535) + 1
        return self.next_id

    def send(self, header):
        self.tx += frame(wn.encode(header))

    def raw(self, data):
        self.tx += data

    def pump(self, wait=0.02):
        if time.monotonic() - self.started > GIVE_UP_S:
            raise Gone("gave up after %.0f s" % GIVE_UP_S)
        want_write = [self.sock] if self.tx else []
        readable, writable, _ = select.select([self.sock, self.listener], want_write, [], wait)
        if self.listener in readable:
            # The unit connected again: its first link was lost.
            extra, _ = self.listener.accept()
            self.accepted += 1
            self.sock.close()
            self.sock = extra
            self.sock.setblocking(False)
            self.rx.clear()
        if self.sock in readable:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                data = None
            if data == b"":
                # The unit dropped its link; it connects again, and the run
                # goes on on the new one (the count shows it).
                self.listener.settimeout(30)
                try:
                    fresh, _ = self.listener.accept()
                except socket.timeout:
                    raise Gone("the unit closed the link and did not come back")
                self.accepted += 1
                self.sock.close()
                self.sock = fresh
                self.sock.setblocking(False)
                self.rx.clear()
                return
            if data:
                self.rx += data
                self.parse()
        if self.sock in writable and self.tx:
            try:
                n = self.sock.send(self.tx[:65536])
                del self.tx[:n]
            except BlockingIOError:
                pass

    def keep_alive(self):
        """The router's link layer keeps the link alive: a keep-alive frame
        for every frame of the unit (the unit sends one at least every 2 s of
        its clock; the router cannot read that clock), only when nothing else
        is waiting to be written."""
        if not self.tx:
            self.tx += frame(b"", wf.KIND_KEEPALIVE)

    def flush(self):
        """Pumps until everything queued has been written."""
        while self.tx:
            self.pump(0.02)

    def parse(self):
        rx = self.rx
        while rx:
            if rx[0] not in wf.KINDS:
                del rx[0]
                continue
            if len(rx) < wf.HEAD_SIZE:
                return
            head_crc = (rx[3] << 8) | rx[4]
            length = (rx[1] << 8) | rx[2]
            if crc16(rx[:3]) != head_crc or length > wf.MAX_BODY:
                del rx[:wf.HEAD_SIZE]
                continue
            if length == 0:
                del rx[:wf.HEAD_SIZE]
                self.keep_alive()
                continue
            total = wf.HEAD_SIZE + length + 2
            if len(rx) < total:
                return
            body = bytes(rx[wf.HEAD_SIZE:wf.HEAD_SIZE + length])
            crc = (rx[total - 2] << 8) | rx[total - 1]
            del rx[:total]
            if crc16(body) == crc:
                self.frames_in += 1
                self.keep_alive()
                self.handle(body)

    def handle(self, body):
        try:
            h = wn.decode(body)
        except wn.HeaderError:
            return
        method = h.get("method", [None, None])[1]
        if h["type"] == T_REQUEST and method == "Heartbeat":
            self.unit = h["src"]
            self.heartbeats += 1
            self.send({"type": T_RESPONSE, "proto": PROTO_WCOM, "content": CONTENT_RAW,
                       "id": h["id"], "sequence": ["UI64", 0], "network": h.get("network"),
                       "src": ["UUID", CENTRAL_DEV], "dst": h["src"], "function": h.get("function"),
                       "channel": h.get("channel"), "method": h["method"], "payload": "010000"})
        elif h["type"] == T_CONFIRM_RESPONSE:
            self.confirms += 1
        elif h["type"] == T_SERVICE and method == "CF":
            self.keepalives += 1
            # The core session on the unit's own network (its home network,
            # named by the device id, has a core session too).
            if (self.core is None and self.unit is not None and h.get("function") == ["STRING", "Core"]
                    and h.get("network") and h["network"] != self.unit):
                self.core = (h["network"], h["function"])
        for listener in list(self.listeners):
            listener(h)

    # ---- waiting on the unit -------------------------------------------------------------

    def until(self, done):
        while not done():
            self.pump(0.02)

    def idle(self):
        """The unit's link is up, its heartbeat answered and the answer
        confirmed: the unit has taken its idle measure."""
        self.until(lambda: self.confirms >= 1 and self.core is not None)

    def heartbeats_more(self, n):
        goal = self.heartbeats + n
        self.until(lambda: self.heartbeats >= goal)

    # ---- requests -------------------------------------------------------------------------

    def service_request(self, method, payload=b"", msg_id=None, network=None, **extra):
        msg_id = msg_id if msg_id is not None else ["UI16", self.new_id()]
        h = {"type": T_SERVICE_REQUEST, "proto": PROTO_WCOM, "content": CONTENT_RAW,
             "id": msg_id, "sequence": ["UI64", 0], "network": network or ["UUID", CENTRAL_NET],
             "src": ["UUID", PEER_DEV], "dst": self.unit, "method": ["STRING", method],
             "payload": payload.hex()}
        h.update(extra)
        self.send(h)
        return msg_id

    def answers_to(self, method, kind=T_SERVICE_RESPONSE):
        """A dict id -> payload bytes of the answers to that method."""
        got = {}

        def listen(h):
            if h["type"] == kind and h.get("method", [None, None])[1] == method:
                got[json.dumps(h["id"])] = bytes.fromhex(h["payload"])
        self.listeners.append(listen)
        return got

    def probe(self):
        """One well-formed Discover after the run: answered or not."""
        got = self.answers_to("Discover")
        key = json.dumps(self.service_request("Discover"))
        deadline = self.heartbeats + 2
        self.until(lambda: key in got or self.heartbeats >= deadline)
        return key in got


# ---- segmented transfers, as a sender writes them --------------------------------------------

class Transfer:
    """Sends one body in segments to the unit's core session, each segment
    waiting for its answer (a real sender's pace)."""

    def __init__(self, router, body, content=CONTENT_JSON, src=PEER_DEV, msg_type=T_REQUEST, sid=None):
        self.r = router
        self.body = body
        self.content = content
        self.src = src
        self.msg_type = msg_type
        self.sid = sid if sid is not None else router.new_id()
        self.id = router.new_id()
        self.answers = []
        router.listeners.append(self.listen)

    def listen(self, h):
        if (h["type"] == T_SEGMENT_RESPONSE and h.get("segment_id") == ["UI16", self.sid]
                and h.get("dst") == ["UUID", self.src]):
            self.answers.append(bytes.fromhex(h["payload"]))

    def segment(self, address, size, payload):
        network, function = self.r.core
        self.r.send({"type": T_SEGMENT_REQUEST, "proto": PROTO_WCOM, "content": self.content,
                     "id": ["UI16", self.r.new_id()], "sequence": ["UI64", 0], "network": network,
                     "src": ["UUID", self.src], "dst": self.r.unit, "function": function,
                     "segment_id": ["UI16", self.sid], "segment_address": address,
                     "segment_size": size, "payload": payload.hex()})

    def answer(self, wait_heartbeats=2):
        goal = len(self.answers) + 1
        limit = self.r.heartbeats + wait_heartbeats
        self.r.until(lambda: len(self.answers) >= goal or self.r.heartbeats >= limit)
        return self.answers[-1] if len(self.answers) >= goal else None

    def open(self, size=None, hold=6000):
        size = len(self.body) if size is None else size
        self.segment(0, size, bytes([1, self.msg_type, 2]) + struct.pack(">HI", self.id, hold))

    def run(self, chunk=400):
        """Opening, chunks, confirm. Returns what the unit answered: "denied"
        with the reason, "accepted" (every chunk and the confirm taken) or
        the first refusal."""
        self.open()
        a = self.answer()
        if a is None:
            return "no answer to the opening"
        if a[0] != 0:
            return "opening status %d" % a[0]
        if len(a) >= 3 and a[1] == 1:
            return "denied %d" % a[2]
        for at in range(0, len(self.body), chunk):
            self.segment(1 + at, 0, b"\x01" + self.body[at:at + chunk])
            a = self.answer()
            if a is None:
                return "no answer to a chunk"
            if a[0] != 0:
                return "chunk status %d" % a[0]
        self.segment(1, len(self.body), b"\x01")
        a = self.answer()
        if a is None:
            return "no answer to the confirm"
        return "accepted" if a[0] == 0 else "confirm status %d" % a[0]


def compressed_json(text_chunks, declared=None):
    """The compressed JSON body form: a zero byte, the big-endian length and
    the zlib stream, from the text given in pieces."""
    z = zlib.compressobj(9)
    out = []
    n = 0
    for piece in text_chunks:
        n += len(piece)
        out.append(z.compress(piece))
    out.append(z.flush())
    return b"\x00" + struct.pack(">I", declared if declared is not None else n) + b"".join(out)


def spaces_json(megabytes):
    yield b'{"a":"'
    block = b" " * (1 << 20)
    for _ in range(megabytes):
        yield block
    yield b'"}'


# ---- the scenarios ----------------------------------------------------------------------------

def run_garbage(r, out):
    """A second's worth of random bytes at the rate the unit's link reads
    them (507 bytes a pass)."""
    rnd = random.Random(17)
    total = 256 << 10
    for _ in range(total // 4096):
        r.raw(rnd.randbytes(4096))
        r.pump(0)
    r.flush()
    out["sent_bytes"] = total


def run_bad_head_crc(r, out):
    for i in range(1000):
        damaged = bytearray(frame(b"x" * (i % 40 + 1)))
        damaged[3] ^= 0x01
        r.raw(bytes(damaged))
    r.flush()
    out["sent_frames"] = 1000


def malformed_headers(unit):
    """Bodies of good link frames whose network header every reader must refuse."""
    good = wn.encode({"type": T_SERVICE_REQUEST, "proto": PROTO_WCOM, "id": ["UI16", 9],
                      "sequence": ["UI64", 0], "network": ["UUID", CENTRAL_NET], "src": ["UUID", PEER_DEV],
                      "dst": unit, "method": ["STRING", "Discover"],
                      "segment_id": ["UI16", 3], "segment_address": 0, "segment_size": 10,
                      "RSA_Signed": 1})
    bodies = [good[:n] for n in range(1, len(good) - 1)]           # cut at every place
    bodies.append(good[:6] + b"\x03" + good[7:])                    # content 3
    bodies.append(good[:4] + b"\xee" + good[5:])                    # type above 13
    at = good.rfind(b"\x01\x01")                                    # the crypto bytes
    bodies.append(good[:at] + b"\x02\x01")                          # marker not 1
    bodies.append(good[:at] + b"\x01\x08")                          # bits above 7
    bodies.append(bytes([1, 0xFF, 0xFF, 0, 2, 1, 0]) + b"\x0c" + b"A" * 300)  # unterminated string
    bodies.append(bytes([1, 0xFF, 0x07, 0, 2, 1, 0]) + bytes([0x11] * 40))   # unknown value types
    return bodies


def run_bad_headers(r, out):
    bodies = malformed_headers(r.unit)
    n = 0
    for _ in range(40):
        for b in bodies:
            r.raw(frame(b))
            n += 1
        r.pump(0)
    r.flush()
    out["sent_frames"] = n


def run_segment_opens(r, out):
    """2000 openings, each announcing up to 1 MiB, from 50 senders; a few
    chunks into those that were accepted."""
    rnd = random.Random(5)
    network, function = r.core
    results = {"accepted": 0, "denied": 0, "other": 0}
    answers = {}

    def listen(h):
        if h["type"] == T_SEGMENT_RESPONSE:
            answers[(h["dst"][1], h["segment_id"][1])] = bytes.fromhex(h["payload"])
    r.listeners.append(listen)
    opened = []
    for i in range(2000):
        src = "0badc0de00004000800000000000%04x" % (i % 50)
        sid = 1000 + i
        size = rnd.choice([1 << 20, 900000, 65000, 5000])
        r.send({"type": T_SEGMENT_REQUEST, "proto": PROTO_WCOM, "content": CONTENT_JSON,
                "id": ["UI16", r.new_id()], "sequence": ["UI64", 0], "network": network,
                "src": ["UUID", src], "dst": r.unit, "function": function,
                "segment_id": ["UI16", sid], "segment_address": 0, "segment_size": size,
                "payload": (bytes([1, T_REQUEST, 2]) + struct.pack(">HI", i, 0xFFFFFFFF)).hex()})
        opened.append((src, sid, size))
        if i % 20 == 19:
            r.pump(0)
    r.flush()
    r.heartbeats_more(1)
    for src, sid, size in opened:
        a = answers.get((src, sid))
        if a is None:
            results["other"] += 1
        elif len(a) >= 2 and a[0] == 0 and a[1] == 0:
            results["accepted"] += 1
            # Data far into the body, then at its start.
            for address in (size - 400, 1):
                r.send({"type": T_SEGMENT_REQUEST, "proto": PROTO_WCOM, "content": CONTENT_JSON,
                        "id": ["UI16", r.new_id()], "sequence": ["UI64", 0], "network": network,
                        "src": ["UUID", src], "dst": r.unit, "function": function,
                        "segment_id": ["UI16", sid], "segment_address": address, "segment_size": 0,
                        "payload": ("01" + "7a" * 400)})
        else:
            results["denied"] += 1
    r.flush()
    out["openings"] = results


def run_bombs(r, out):
    results = {}
    # 100 KB inflating to 100 MiB, and 1 MB inflating to 1 GiB: refused by
    # their size at the opening (the second body is not even made: only its
    # size travels before the refusal).
    bomb100 = compressed_json(spaces_json(100))
    results["100 KiB to 100 MiB"] = (len(bomb100), Transfer(r, bomb100).run())
    t = Transfer(r, b"")
    t.open(size=1040000)
    a = t.answer()
    results["1 MB to 1 GiB"] = (1040000, "denied %d" % a[2] if a and len(a) >= 3 and a[1] == 1 else repr(a))
    # A sender that does not heed the refusal sends segments of the body all
    # the same (its first 64 KiB, at the pace the link takes them: the rest
    # would only keep the link busy for longer).
    stray = random.Random(7).randbytes(65536)
    for n, at in enumerate(range(0, len(stray), 400)):
        t.segment(1 + at, 0, b"\x01" + stray[at:at + 400])
        if n % 8 == 7:
            r.pump(0)
    r.flush()
    r.heartbeats_more(1)
    # Within the largest body: 64 KiB of stream, 64 MiB of text, declared at
    # the largest body and far beyond it.
    bomb64 = compressed_json(spaces_json(64), declared=65536)
    results["64 KiB to 64 MiB, declared 64 KiB"] = (len(bomb64), Transfer(r, bomb64).run())
    lying = compressed_json(spaces_json(64))
    results["64 KiB to 64 MiB, declared 64 MiB"] = (len(lying), Transfer(r, lying).run())
    out["bombs"] = results


def wide_json(size):
    parts = []
    n = 0
    i = 0
    while n < size:
        p = '"k%d":%d' % (i, i)
        parts.append(p)
        n += len(p) + 1
        i += 1
    return ("{" + ",".join(parts) + "}").encode(), i


def run_many_keys(r, out):
    big, big_keys = wide_json(478000)
    small, small_keys = wide_json(60000)
    results = {}
    results["478 KB, %d keys, plain" % big_keys] = Transfer(r, big).run()
    packed = compressed_json([small])
    t = Transfer(r, packed)
    results["60 KB, %d keys, compressed" % small_keys] = t.run()
    out["wide"] = results


def run_burst(r, out):
    got = r.answers_to("Discover")
    n = 10000
    for i in range(n):
        r.service_request("Discover", msg_id=["UI16", 20000 + i])
        if i % 50 == 49:
            r.pump(0)
    r.flush()
    out["sent"] = n
    r.heartbeats_more(2)
    out["answered"] = len(got)


def run_paced(r, out):
    # The unit sends one message to its link per cycle of its tasks (about
    # 20 a second of its clock today) and an answer lives 1000 ms in its
    # queue: the window keeps well under what it sends in that time, so that
    # a task more or a heartbeat in the queue drops nothing. A stall is a
    # heartbeat with no answer since the one before.
    got = r.answers_to("Discover")
    n = 2000
    window = 10
    sent = 0
    stalls = 0
    hb0 = r.heartbeats
    while sent < n:
        while sent < n and sent - len(got) < window:
            r.service_request("Discover", msg_id=["UI16", 30000 + sent])
            sent += 1
        before = len(got)
        hb = r.heartbeats
        r.until(lambda: len(got) > before or r.heartbeats > hb)
        if len(got) > before:
            stalls = 0
            continue
        stalls += 1
        if stalls > 5:
            break
    # The last window's answers, or two heartbeats without them.
    hb = r.heartbeats
    r.until(lambda: len(got) >= sent or r.heartbeats > hb + 1)
    out["heartbeats_paced"] = r.heartbeats - hb0
    r.heartbeats_more(1)
    out["sent"] = sent
    out["answered"] = len(got)
    out["missing"] = [i for i in range(30000, 30000 + sent) if json.dumps(["UI16", i]) not in got][:10]


def run_overload(r, out):
    """2000 Discovers at four times the rate the unit serves, held there: four
    new requests for every answer, so the unit's clock paces the flood."""
    got = r.answers_to("Discover")
    n = 2000
    sent = 0

    def send(k):
        nonlocal sent
        for _ in range(min(k, n - sent)):
            r.service_request("Discover", msg_id=["UI16", 30000 + sent])
            sent += 1
    send(20)
    while sent < n:
        before = len(got)
        hb = r.heartbeats
        r.until(lambda: len(got) > before or r.heartbeats > hb)
        new = len(got) - before
        send(4 * new if new else 20)
    r.heartbeats_more(1)
    out["sent"] = sent
    out["answered"] = len(got)


def run_sign_flood(r, out, unit_key):
    signs = r.answers_to("Sign")
    probes = r.answers_to("Discover")
    nonces = {}
    n = 3000
    probe_ids = []
    for i in range(n):
        nonce = random.Random(i).randbytes(16)
        key = json.dumps(r.service_request("Sign", bytes([1, 16]) + nonce, msg_id=["UI16", 40000 + i]))
        nonces[key] = nonce
        if i % 150 == 75:
            probe_ids.append(json.dumps(r.service_request("Discover", msg_id=["UI16", 60000 + i])))
        if i % 25 == 24:
            r.pump(0)
    r.flush()
    r.heartbeats_more(2)
    signed = [k for k, p in signs.items() if p[:1] == b"\x00"]
    busy = [k for k, p in signs.items() if p[:1] == b"\xfb"]
    out["sign_sent"] = n
    out["signed"] = len(signed)
    out["busy"] = len(busy)
    out["probes_sent"] = len(probe_ids)
    out["probes_answered"] = sum(1 for k in probe_ids if k in probes)
    layouts = set()
    verified = 0
    for k in signed:
        p = signs[k]
        layouts.add((len(p), p[1]))
        if unit_key and p[1] == 0 and len(p) == 258 and verify_signature(nonces[k], p[2:], bytes.fromhex(unit_key)):
            verified += 1
    out["sign_layouts"] = sorted(list(x) for x in layouts)
    out["signatures_verified"] = verified


def utc(r, payload):
    r.send({"type": T_SERVICE, "proto": PROTO_WCOM, "sequence": ["UI64", 0],
            "method": ["STRING", "UTC"], "payload": payload.hex()})


def run_utc(r, out, now_ms):
    bad = [b"\x02" + struct.pack(">Q", 0xFFFFFFFFFFFFFFFF), b"\x02" + struct.pack(">Q", (1 << 63) - 1),
           b"\x02" + struct.pack(">Q", 1 << 63), b"\x01" + struct.pack(">d", 1e19),
           b"\x02" + struct.pack(">Q", 0), b"\x01" + struct.pack(">d", -5.0)]
    for _ in range(50):
        for p in bad:
            utc(r, p)
    r.flush()
    r.heartbeats_more(1)
    # A sane time sets the unit's unset clock; a step of two hours from it is
    # then refused, one of two minutes taken.
    utc(r, b"\x02" + struct.pack(">Q", now_ms))
    r.flush()
    r.heartbeats_more(1)
    utc(r, b"\x02" + struct.pack(">Q", now_ms + 2 * 3600 * 1000))
    r.flush()
    r.heartbeats_more(1)
    utc(r, b"\x02" + struct.pack(">Q", now_ms + 120 * 1000))
    r.flush()
    out["sane"] = now_ms


def run_long_ids(r, out):
    """Discovers of the core's network whose id, function and channel are
    long: the answer takes them over, no longer fits one frame and would have
    to go in segments, whose opening cannot carry such an id."""
    got = r.answers_to("Discover")
    for i in range(50):
        r.service_request("Discover", msg_id=["STRING", ("%03d" % i) + "i" * 124], network=r.core[0],
                          function=["STRING", "f" * 127], channel=["STRING", "c" * 127])
    r.flush()
    r.heartbeats_more(2)
    out["sent"] = 50
    out["answered"] = len(got)


SCENARIOS = {
    "garbage": run_garbage,
    "bad_head_crc": run_bad_head_crc,
    "bad_headers": run_bad_headers,
    "segment_opens": run_segment_opens,
    "bombs": run_bombs,
    "many_keys": run_many_keys,
    "burst": run_burst,
    "paced": run_paced,
    "overload": run_overload,
    "sign_flood": run_sign_flood,
    "utc": run_utc,
    "long_ids": run_long_ids,
}


def main(argv):
    scenario = argv[1]
    listener = socket.socket(fileno=int(argv[2]))
    options = json.loads(sys.stdin.read() or "{}")
    out = {"scenario": scenario}
    try:
        r = Router(listener)
        r.idle()
        out["heartbeats_before"] = r.heartbeats
        run = SCENARIOS[scenario]
        if scenario == "sign_flood":
            run(r, out, options.get("unit_key"))
        elif scenario == "utc":
            run(r, out, options["now_ms"])
        else:
            run(r, out)
        out["heartbeats_during"] = r.heartbeats - out["heartbeats_before"]
        # Afterwards: two more heartbeats on the same link, and an answer.
        r.heartbeats_more(2)
        out["probe_answered"] = r.probe()
        out["heartbeats"] = r.heartbeats
        out["accepted"] = r.accepted
        out["frames_in"] = r.frames_in
        r.flush()
        r.sock.close()
    except Gone as e:
        out["error"] = str(e)
    print(json.dumps(out, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
