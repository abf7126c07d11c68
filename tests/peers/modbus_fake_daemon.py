#!/usr/bin/python3
# A stand-in Modbus daemon for the supervisor's tests: it takes the command
# line a real daemon takes, listens on the socket path given last, accepts the
# controller and plays one scenario (environment variable MODBUS_FAKE_SCENARIO).
# Frames are built here from the wire description: a type byte, a big-endian
# u16 length, the payload. It writes its arguments to "fake_daemon_args.txt"
# and every byte the controller sends to "fake_daemon_rx.bin" (both in the
# working directory, the test's data volume).
import os
import socket
import struct
import sys
import time


def frame(kind, payload):
    return struct.pack(">BH", kind, len(payload)) + payload


def main():
    scenario = os.environ.get("MODBUS_FAKE_SCENARIO", "idle")
    with open("fake_daemon_args.txt", "a") as f:
        f.write("\x1f".join(sys.argv[1:]) + "\n")
    if scenario == "exit":
        return 3
    path = sys.argv[-1]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    if scenario == "noaccept":
        time.sleep(30)
        return 0
    conn, _ = server.accept()
    value = frame(4, struct.pack(">BBHH", 1, 3, 100, 2) + struct.pack(">HH", 0x1234, 0xABCD))
    if scenario == "split":
        for i in range(len(value)):
            conn.sendall(value[i:i + 1])
            time.sleep(0.02)
    elif scenario == "batch":
        conn.sendall(value + frame(6, bytes([1, 1])) + frame(5, struct.pack(">BBHB", 1, 3, 7, 145)))
    elif scenario == "zero":
        conn.sendall(frame(9, b"") + frame(6, bytes([1, 0])))
    elif scenario == "overlong":
        # announces 5000 bytes: can never complete in a 4096-byte buffer
        conn.sendall(struct.pack(">BH", 4, 5000) + bytes(4093))
        time.sleep(0.3)
        conn.sendall(frame(6, bytes([2, 1])))
    elif scenario == "later":
        time.sleep(0.2)
        return 4
    conn.settimeout(0.2)
    # "brief": take what comes for a moment, then die (the unit restarts it)
    deadline = time.time() + (1.0 if scenario == "brief" else 20)
    while time.time() < deadline:
        try:
            data = conn.recv(4096)
        except socket.timeout:
            continue
        if not data:
            break
        with open("fake_daemon_rx.bin", "ab") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
