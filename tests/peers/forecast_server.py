#!/usr/bin/env python3
"""A weather forecast server for the forecast tests (standard library only).

Answers every GET with the next reply of a script and prints what it was
asked, so that a test sees the request as it went over the wire.

  forecast_server.py SCRIPT [--tls CERT KEY]
  forecast_server.py --print FORECAST   (the reply of a forecast object)

SCRIPT is a JSON file holding a list of replies, taken in order (the last one
is repeated once the list is used up), each an object:
  {"forecast": {"time": T, "interval": 900, "hours": 168, "start": S,
                "offset": 3600}}
      a forecast in the form the unit reads: "current" with "time" T,
      "interval" and one value per variable (variable i at hour h is
      i * 100 + h; the current value of variable i is i * 100 - 1), "hourly"
      with "time" (S + 3600 h for h < hours) and one array per variable,
      "utc_offset_seconds" offset; the precipitation probability is h % 101
      ("current": 42). A variable named in "missing" is left out of both.
  {"status": 200, "body": "<text>"}   that reply as it stands
  any reply may add "delay" (seconds before answering), "cut" (announce the
  whole body, send that many bytes and close) or be {"hang": true}.
The file is read again for every request.

Listens on 127.0.0.1 with a port the kernel picks and prints "PORT <n>"; for
each request it prints one line
  REQUEST {"method": "GET", "target": <path and query as sent>,
           "query": {name: value, ...}}
(query values decoded). Runs until it is killed.
"""

import argparse
import http.server
import json
import ssl
import threading
import time
import urllib.parse

VARIABLES = ["temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain",
             "snowfall", "wind_speed_10m", "wind_direction_10m", "visibility", "cloud_cover", "uv_index"]

parser = argparse.ArgumentParser()
parser.add_argument("script", nargs="?")
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
parser.add_argument("--print", dest="show", metavar="FORECAST",
                    help="print the reply of that forecast object and exit")
args = parser.parse_args()

count = 0
lock = threading.Lock()
hanging = []


def forecast(f):
    hours = f.get("hours", 72)
    start = f.get("start", f["time"] - f["time"] % 3600)
    missing = set(f.get("missing", []))
    current = {"time": f["time"], "interval": f.get("interval", 900), "precipitation_probability": 42}
    hourly = {"time": [start + 3600 * h for h in range(hours)],
              "precipitation_probability": [h % 101 for h in range(hours)]}
    for i, name in enumerate(VARIABLES):
        if name in missing:
            continue
        current[name] = i * 100 - 1
        hourly[name] = [i * 100 + h for h in range(hours)]
    return json.dumps({"latitude": 59.33, "longitude": 18.07, "utc_offset_seconds": f.get("offset", 0),
                       "current": current, "hourly": hourly})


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
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))
        print("REQUEST " + json.dumps({"method": self.command, "target": self.path, "query": query}), flush=True)
        if reply.get("hang"):
            hanging.append(self.connection)
            threading.Event().wait()
            return
        if reply.get("delay"):
            time.sleep(reply["delay"])
        text = forecast(reply["forecast"]) if "forecast" in reply else reply.get("body", "")
        data = text.encode("utf-8")
        self.send_response_only(reply.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data[:reply["cut"]] if "cut" in reply else data)
        self.wfile.flush()
        self.close_connection = True


if args.show:
    print(forecast(json.loads(args.show)))
    raise SystemExit(0)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls[0], args.tls[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
