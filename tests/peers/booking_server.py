#!/usr/bin/env python3
"""A booking server for the booking-block tests (standard library only).

Answers every POST with the next reply of a script and prints what it was
asked, so that a test sees the request exactly as it went over the wire.

  booking_server.py SCRIPT

SCRIPT is a JSON file holding a list of replies, taken in order (the last one
is repeated once the list is used up), each an object:
  {"status": 200, "body": "<text>"}   the reply, with Content-Length
  {"status": 200, "body": "<text>", "delay": 0.5}
                                       the same, after that many seconds
  {"hang": true}                       read the request, never answer
The file is read again for every request, so a test may rewrite it between
requests.

Listens on 127.0.0.1 with a port the kernel picks and prints "PORT <n>"; for
each request it prints one line
  REQUEST {"method": ..., "target": ..., "headers": {...}, "body": ...}
(header names lower-cased). Runs until it is killed.
"""

import http.server
import json
import sys
import threading
import time

SCRIPT = sys.argv[1]
count = 0
lock = threading.Lock()
hanging = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        global count
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        with lock:
            with open(SCRIPT) as f:
                script = json.load(f)
            reply = script[min(count, len(script) - 1)]
            count += 1
        print("REQUEST " + json.dumps({
            "method": self.command, "target": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body}), flush=True)
        if reply.get("hang"):
            hanging.append(self.connection)  # kept open, never answered
            threading.Event().wait()
            return
        if reply.get("delay"):
            time.sleep(reply["delay"])
        data = reply.get("body", "").encode("latin-1")
        self.send_response_only(reply.get("status", 200))
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
