#!/usr/bin/env python3
"""A day-ahead price server for the spot-price tests (standard library and
Debian's tzdata through zoneinfo).

  price_server.py SCRIPT [--tls CERT KEY] [--zone ZONE]
  price_server.py --print YYYY-MM-DD AREA [--zone ZONE]   (one day's reply)

Answers "GET /api/v1/prices/<year>/<month>-<day>_SE<area>.json" with the
day's quarters of the price area's zone (default Europe/Stockholm): one
object per quarter from local midnight to the next local midnight (92 on the
day the clocks go forward, 100 on the day they go back), each
{"SEK_per_kWh": area + n / 1000 (n = the quarter's number in the day),
"EUR_per_kWh": ..., "EXR": ..., "time_start": local time with its UTC offset,
"time_end": ...}. SCRIPT is a JSON list of replies taken in order (the last
one repeats), each:
  {"prices": true}                  the day as above ("drop": n leaves out
                                    the last n quarters)
  {"status": 404, "body": "<text>"} that reply as it stands
  and "delay" (seconds), "cut" (announce the whole body, send that many
  bytes and close) or {"hang": true} as in the other peers.
Prints "PORT <n>" and, for each request, "REQUEST {"target": <path>}".
"""

import argparse
import datetime
import http.server
import json
import re
import ssl
import threading
import time
import zoneinfo

parser = argparse.ArgumentParser()
parser.add_argument("script", nargs="?")
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
parser.add_argument("--zone", default="Europe/Stockholm")
parser.add_argument("--print", dest="show", nargs=2, metavar=("DATE", "AREA"))
args = parser.parse_args()
zone = zoneinfo.ZoneInfo(args.zone)
count = 0
lock = threading.Lock()
hanging = []


def day(date, area, drop=0):
    start = datetime.datetime(date.year, date.month, date.day, tzinfo=zone)
    following = date + datetime.timedelta(days=1)
    end = datetime.datetime(following.year, following.month, following.day, tzinfo=zone)
    t = start.astimezone(datetime.timezone.utc)
    quarters = []
    n = 0
    while t < end.astimezone(datetime.timezone.utc):
        local = t.astimezone(zone)
        quarters.append({"SEK_per_kWh": round(area + n / 1000, 3), "EUR_per_kWh": 0.1, "EXR": 11.0,
                         "time_start": local.isoformat(),
                         "time_end": (t + datetime.timedelta(minutes=15)).astimezone(zone).isoformat()})
        t += datetime.timedelta(minutes=15)
        n += 1
    return json.dumps(quarters[:len(quarters) - drop] if drop else quarters)


if args.show:
    print(day(datetime.date.fromisoformat(args.show[0]), int(args.show[1])))
    raise SystemExit(0)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        global count
        with lock:
            with open(args.script) as f:
                script = json.load(f)
            reply = script[min(count, len(script) - 1)]
            count += 1
        print("REQUEST " + json.dumps({"target": self.path}), flush=True)
        if reply.get("hang"):
            hanging.append(self.connection)
            threading.Event().wait()
            return
        if reply.get("delay"):
            time.sleep(reply["delay"])
        status, text = reply.get("status", 200), reply.get("body", "")
        m = re.fullmatch(r"/api/v1/prices/(\d{4})/(\d{2})-(\d{2})_SE([1-4])\.json", self.path)
        if reply.get("prices"):
            if m:
                text = day(datetime.date(int(m[1]), int(m[2]), int(m[3])), int(m[4]), reply.get("drop", 0))
            else:
                status, text = 404, "not found"
        data = text.encode()
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data[:reply["cut"]] if "cut" in reply else data)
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
