#!/usr/bin/env python3
"""Fake Shelly devices on a test network, one HTTP server per address on port 80.

Run inside a test's network namespace. Written from the devices' published
HTTP API, sharing no code with the controller:

  shelly_peer.py TIMEOUT DEVICE [DEVICE ...]     DEVICE = ADDRESS,GEN,MAC

A generation-1 device is a Shelly 2.5 ("SHSW-25": "/shelly", "/status" with
two relays and meters, "/relay/N?turn=on|off"); a later one is a Plus 1PM
("SNSW-001P16EU", app "Plus1PM": "/shelly", "/rpc/Switch.GetStatus?id=N",
"/rpc/Switch.Set?id=N&on=true|false", "/rpc/Input.GetStatus?id=N"). Prints
"READY" once every server listens and "REQ <address> <path>" for every
request; ends after TIMEOUT seconds.
"""

import json
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()


class Device:
    def __init__(self, address, gen, mac):
        self.address = address
        self.gen = gen
        self.mac = mac
        self.relays = [False, False]
        self.power = [12.5, 0.0]

    def identity(self):
        if self.gen == 1:
            return {"type": "SHSW-25", "mac": self.mac, "auth": False, "fw": "20230913-112003/v1.14.0"}
        return {"id": "shellyplus1pm-" + self.mac.lower(), "mac": self.mac, "model": "SNSW-001P16EU",
                "gen": self.gen, "app": "Plus1PM", "ver": "1.0.8", "auth_en": False}

    def answer(self, target):
        parts = urlsplit(target)
        path, query = parts.path, parse_qs(parts.query)
        if path == "/shelly":
            return self.identity()
        if self.gen == 1:
            if path == "/status":
                return {"relays": [{"ison": r} for r in self.relays],
                        "meters": [{"power": p} for p in self.power]}
            if path.startswith("/relay/"):
                n = int(path.split("/")[2])
                turn = query.get("turn", [""])[0]
                if turn not in ("on", "off"):
                    return None
                self.relays[n] = turn == "on"
                return {"ison": self.relays[n]}
            return None
        n = int(query.get("id", ["0"])[0])
        if path == "/rpc/Switch.GetStatus":
            return {"id": n, "output": self.relays[n], "apower": self.power[n], "voltage": 230.1,
                    "current": 0.05, "temperature": {"tC": 41.5}}
        if path == "/rpc/Switch.Set":
            on = query.get("on", [""])[0]
            if on not in ("true", "false"):
                return None
            was = self.relays[n]
            self.relays[n] = on == "true"
            return {"was_on": was}
        if path == "/rpc/Input.GetStatus":
            return {"id": n, "state": False}
        return None


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer would look its own name up, which waits for a resolver
        # that a test network does not have.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def serve(device):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            with LOCK:
                print("REQ %s %s" % (device.address, self.path), flush=True)
                reply = device.answer(self.path)
            body = json.dumps(reply).encode() if reply is not None else b"Not Found"
            self.send_response(200 if reply is not None else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = Server((device.address, 80), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    for device in sys.argv[2:]:
        address, gen, mac = device.split(",")
        serve(Device(address, int(gen), mac))
    print("READY", flush=True)
    time.sleep(float(sys.argv[1]))


if __name__ == "__main__":
    main()
