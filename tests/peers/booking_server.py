#!/usr/bin/env python3
"""A booking server for the booking-block and booking-engine tests (standard
library only).

Answers every POST with the next reply of a script and prints what it was
asked, so that a test sees the request exactly as it went over the wire.

  booking_server.py SCRIPT [--tls CERT KEY] [--keys KEYS]

SCRIPT is a JSON file holding a list of replies, taken in order (the last one
is repeated once the list is used up), each an object:
  {"status": 200, "body": "<text>"}   the reply, with Content-Length
  {"status": 200, "body": "<text>", "delay": 0.5}
                                       the same, after that many seconds
  {"status": 200, "body": "<text>", "cut": 40}
                                       announces the whole body, sends its
                                       first 40 bytes and closes
  {"hang": true}                       read the request, never answer
  {"bas": {"customers": [...], "bookings": [...]}, "code": 200, "msg": ""}
                                       a booking system: the request is read
                                       as an envelope {"method", "client",
                                       "payload"}; "GetCustomerData" answers
                                       the customers whose "id" is asked for,
                                       "GetResourceData" the bookings of the
                                       asked resources (case-blind) that
                                       overlap the asked window (epoch
                                       seconds), in the envelope
                                       {"status": {"code", "msg"}, "payload"};
                                       "delay" and "cut" apply as above
The file is read again for every request, so a test may rewrite it between
requests.

--tls serves HTTPS with that certificate and key. --keys names a JSON file
{clientID: clientKey}: every envelope's token is checked as the HMAC-SHA1,
keyed with the client key's bytes, of the decimal time, the client ID and the
method; a request whose token does not match gets the status 401 "bad token"
instead of its reply.

Listens on 127.0.0.1 with a port the kernel picks and prints "PORT <n>"; for
each request it prints one line
  REQUEST {"method": ..., "target": ..., "headers": {...}, "body": ...,
           "token": "ok" | "bad" | null}
(header names lower-cased; "token" is null without --keys). Runs until it is
killed.
"""

import argparse
import hashlib
import hmac
import http.server
import json
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("script")
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
parser.add_argument("--keys")
args = parser.parse_args()

count = 0
lock = threading.Lock()
hanging = []


def token_ok(envelope):
    """Whether the envelope's token is the one its client key makes."""
    with open(args.keys) as f:
        keys = json.load(f)
    client = envelope.get("client") or {}
    key = keys.get(client.get("id"))
    if key is None or not isinstance(client.get("time"), int):
        return False
    message = "%d%s%s" % (client["time"], client["id"], envelope.get("method", ""))
    expected = hmac.new(key.encode(), message.encode(), hashlib.sha1).hexdigest()
    return hmac.compare_digest(expected, str(client.get("token", "")))


def same(a, b):
    return isinstance(a, str) and isinstance(b, str) and a.strip(" \t").lower() == b.strip(" \t").lower()


def booking_system(system, envelope, code, msg):
    """The reply of a booking system to an envelope, as a text."""
    method = envelope.get("method")
    payload = envelope.get("payload") or {}
    if method == "GetCustomerData":
        asked = payload.get("customers") or []
        found = [c for c in system.get("customers", []) if any(same(c.get("id"), a) for a in asked)]
        answer = {"customers": found}
    elif method == "GetResourceData":
        asked = payload.get("resources") or []
        start, end = int(payload.get("start", 0)), int(payload.get("end", 0))
        answer = {"list": [b for b in system.get("bookings", [])
                           if any(same(b.get("resource"), r) for r in asked)
                           and int(b["start"]) < end and int(b["end"]) > start]}
    else:
        return json.dumps({"status": {"code": 400, "msg": "unknown method"}})
    return json.dumps({"status": {"code": code, "msg": msg}, "payload": answer})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        global count
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        body = raw.decode("latin-1")
        with lock:
            with open(args.script) as f:
                script = json.load(f)
            reply = script[min(count, len(script) - 1)]
            count += 1
        envelope = None
        try:
            envelope = json.loads(raw)
        except ValueError:
            pass
        token = None
        if args.keys:
            token = "ok" if isinstance(envelope, dict) and token_ok(envelope) else "bad"
        print("REQUEST " + json.dumps({
            "method": self.command, "target": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body, "token": token}), flush=True)
        if reply.get("hang"):
            hanging.append(self.connection)  # kept open, never answered
            threading.Event().wait()
            return
        if reply.get("delay"):
            time.sleep(reply["delay"])
        status = reply.get("status", 200)
        if token == "bad":
            text = json.dumps({"status": {"code": 401, "msg": "bad token"}})
        elif "bas" in reply:
            text = booking_system(reply["bas"], envelope if isinstance(envelope, dict) else {},
                                  reply.get("code", 200), reply.get("msg", ""))
        else:
            text = reply.get("body", "")
        data = text.encode("utf-8" if "bas" in reply else "latin-1")
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if "cut" in reply:
            data = data[:reply["cut"]]
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls[0], args.tls[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
