#!/usr/bin/env python3
"""Scripted I/O microcontroller for the tests: builds the byte stream the
microcontroller sends and reads the one the controller sends back.

Each message is framed as on the serial line (wcom_frames) with the device
protocol's network header (wcom_network) in front of its payload; both come
from the independent peers beside this file.

  send     stdin: JSON list of {"type", "method" (optional), "id", "payload"
           (hex)}; prints the stream as hex
  receive  stdin: hex of what the controller wrote; prints a JSON list of
           {"type", "method", "payload"} for every data frame
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wcom_frames  # noqa: E402
import wcom_network  # noqa: E402


def send(messages):
    out = b""
    for m in messages:
        h = {"type": m["type"], "proto": 1, "id": ["UI16", m.get("id", 1)],
             "src": ["UUID", "11111111222243338444555555555555"], "payload": m.get("payload", "")}
        if m.get("method"):
            h["method"] = ["STRING", m["method"]]
        out += wcom_frames.encode(wcom_frames.KIND_DATA, wcom_network.encode(h))
    return out


def receive(stream):
    result = []
    for frame in wcom_frames.decode(stream):
        if frame.get("kind") != wcom_frames.KIND_DATA:
            continue
        try:
            h = wcom_network.decode(bytes.fromhex(frame["body"]))
        except Exception:  # a frame the header reader refuses is reported as such
            result.append({"error": True})
            continue
        method = h.get("method")
        result.append({"type": h["type"], "method": method[1] if method else None, "payload": h["payload"]})
    return result


def main():
    mode = sys.argv[1]
    text = sys.stdin.read().strip()
    if mode == "send":
        print(send(json.loads(text)).hex())
    else:
        print(json.dumps(receive(bytes.fromhex(text))))


if __name__ == "__main__":
    main()
