#!/usr/bin/env python3
"""Independent encoder and decoder of the I/O microcontroller's records.

Written from the record descriptions, sharing no code with the controller;
tests use it for golden bytes. Every multi-byte field is big-endian, floats
are IEEE-754 single precision.

"Device" record (32 bytes): u8 version 4, u64 save time, u16 peripheral
count, u32 firmware target, 17 bytes release text NUL-padded.

Peripheral record: u8 version (3; 2 has no log interval), u64 save time,
u8 type, u8 id, u8 direction, u8 flags (bit 0 configured, bit 1 enabled),
name + NUL, u32 log interval, then the type's settings:
  digital (types 2, 3): u8 1, u8 options (bit 0 inverted), 4 x u64 ms
  analog input (5):     u8 4, u8 measurement, sensor + NUL, u8 unit,
                        4 x f32, 3 x u32   (older: 1, 2, 3, see encoders)
  analog output (6):    u8 2, u8 conversion, u8 unit, 4 x f32, 3 x u32
  RGB (9):              u8 1
  RTC (10):             u8 1, u16 interval

Usage: encode(kind, **fields) -> bytes; main prints hex of a JSON request on
stdin: {"kind": ..., fields...}.
"""
import json
import struct
import sys


def text(s):
    return s.encode("utf-8") + b"\0"


def device(save_time, count, target, release):
    rel = release.encode("utf-8")[:16]
    return struct.pack(">BQHI", 4, save_time, count, target & 0xFFFFFFFF) + rel + b"\0" * (17 - len(rel))


def digital(inverted=False, min_on=0, max_on=0, min_off=0, max_off=0):
    return struct.pack(">BBQQQQ", 1, 1 if inverted else 0, min_on, max_on, min_off, max_off)


def analog_input(version=4, measurement=0, sensor="None", sensor_code=0, unit=0,
                 lin=(0.0, 10.0, 0.0, 100.0), filt=(0, 0, 0)):
    head = struct.pack(">BB", version, measurement)
    tail = struct.pack(">III", *filt)
    floats = struct.pack(">ffff", *lin)
    if version == 1:
        return head + tail
    if version == 2:
        return head + bytes([sensor_code]) + floats + tail
    if version == 3:
        return head + bytes([sensor_code, unit]) + floats + tail
    return head + text(sensor) + bytes([unit]) + floats + tail


def analog_output(version=2, conversion=0, unit=0, lin=(0.0, 100.0, 0.0, 10.0), filt=(0, 0, 0)):
    if version == 1:
        return bytes([1]) + struct.pack(">III", *filt)
    return struct.pack(">BBB", 2, conversion, unit) + struct.pack(">ffff", *lin) + struct.pack(">III", *filt)


def rgb():
    return bytes([1])


def rtc(interval=0):
    return struct.pack(">BH", 1, interval)


def peripheral(save_time, ptype, pid, direction, configured, enabled, name, log_interval=0,
               settings=b"", version=3):
    flags = (1 if configured else 0) | (2 if enabled else 0)
    out = struct.pack(">BQBBBB", version, save_time, ptype, pid, direction, flags) + text(name)
    if version == 3:
        out += struct.pack(">I", log_interval)
    return out + settings


def encode(req):
    kind = req.pop("kind")
    if kind == "device":
        return device(**req)
    if kind == "peripheral":
        s = req.pop("settings", None)
        settings = b""
        if s:
            skind = s.pop("kind")
            if "lin" in s:
                s["lin"] = tuple(s["lin"])
            if "filt" in s:
                s["filt"] = tuple(s["filt"])
            settings = {"digital": digital, "analog_input": analog_input, "analog_output": analog_output,
                        "rgb": rgb, "rtc": rtc}[skind](**s)
        return peripheral(settings=settings, **req)
    raise ValueError(kind)


def main():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(encode(json.loads(line)).hex())


if __name__ == "__main__":
    main()
