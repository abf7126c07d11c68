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
  bootloader
           the microcontroller's bootloader. stdin: JSON {"stream": hex of
           what the controller wrote, "drop": [methods whose answer is lost
           this time], "stall": true to answer nothing}; prints JSON
           {"requests": [{"method", "function", "channel", "highSpeed",
           "payload", and for "Program": "progress", "record"; for "Verify":
           "trailer"}], "reply": hex of the answers}. Answers: "Erase" ->
           "Erased", "Program" -> "Programmed", "Verify" -> "Verified";
           "Reboot" is not answered. Answers carry the function "HAL-BTL".

"send" entries may also carry "function" and "channel" (STRING values), and
"heartbeat": {"mode", "model_id", "model", "hw", "beta", "fw", "target",
"release"} for a bootloader heartbeat (method "HeartBeat", function
"HAL-BTL"): u8 1, u8 mode, u8 model id, model name NUL, u8 hw, u8 beta,
u32 fw, and in application mode (2) u32 target and release NUL.
"""
import struct
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wcom_frames  # noqa: E402
import wcom_network  # noqa: E402


def heartbeat(hb):
    body = bytes([1, hb.get("mode", 1), hb.get("model_id", 3)]) + hb.get("model", "IOX").encode() + b"\0"
    body += bytes([hb.get("hw", 1), hb.get("beta", 0)]) + struct.pack(">I", hb.get("fw", 0))
    if hb.get("mode", 1) == 2:
        body += struct.pack(">I", hb.get("target", 0)) + hb.get("release", "stable").encode() + b"\0"
    return body


def send(messages):
    out = b""
    for m in messages:
        if "heartbeat" in m:
            m = dict(m, method="HeartBeat", function="HAL-BTL", channel="BTL", payload=heartbeat(m["heartbeat"]).hex())
        h = {"type": m["type"], "proto": 1, "id": ["UI16", m.get("id", 1)],
             "src": ["UUID", "11111111222243338444555555555555"], "payload": m.get("payload", "")}
        if m.get("method"):
            h["method"] = ["STRING", m["method"]]
        for key in ("function", "channel"):
            if m.get(key):
                h[key] = ["STRING", m[key]]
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


ANSWERS = {"Erase": "Erased", "Program": "Programmed", "Verify": "Verified"}


def bootloader(request):
    requests = []
    answers = []
    for frame in wcom_frames.decode(bytes.fromhex(request.get("stream", ""))):
        if frame.get("kind") != wcom_frames.KIND_DATA:
            continue
        h = wcom_network.decode(bytes.fromhex(frame["body"]))
        method = (h.get("method") or [None, None])[1]
        function = (h.get("function") or [None, None])[1]
        if function != "HAL-BTL" and method != "Reboot":
            continue
        seen = {"method": method, "function": function, "channel": (h.get("channel") or [None, None])[1],
                "highSpeed": h.get("highSpeed", 0), "payload": h["payload"]}
        body = bytes.fromhex(h["payload"])
        if method == "Program":
            progress, n = struct.unpack(">fB", body[:5])
            if len(body) != 5 + n:
                raise ValueError("Program body of %d bytes for a record of %d" % (len(body), n))
            seen["progress"] = progress
            seen["record"] = body[5:].hex()
        elif method == "Verify":
            seen["trailer"] = list(struct.unpack(">IIH", body))
        requests.append(seen)
        answer = ANSWERS.get(method)
        if answer and not request.get("stall") and answer not in request.get("drop", []):
            answers.append({"type": 5, "method": answer, "function": "HAL-BTL", "channel": "BTL",
                            "id": 100 + len(answers)})
    return {"requests": requests, "reply": send(answers).hex()}


def main():
    mode = sys.argv[1]
    text = sys.stdin.read().strip()
    if mode == "send":
        print(send(json.loads(text)).hex())
    elif mode == "bootloader":
        print(json.dumps(bootloader(json.loads(text))))
    else:
        print(json.dumps(receive(bytes.fromhex(text))))


if __name__ == "__main__":
    main()
