#!/usr/bin/python3
# Polls and registers a second on an RTU line, the Modbus daemon beside
# pymodbus's own client, through the same relay at the line's real speed
# (tests/peers/modbus_serial_relay.py: its slave answers unit 1).
#
# The daemon is the master of the line with ten one-register subscriptions of
# adjacent holding registers (100..109, every 10 ms, the shortest interval it
# takes), as ten adjacent points of a device ask; it reads them in one
# request. pymodbus reads the same ten registers in one request, back to
# back. Rounds alternate the two, and each round's ratio (ours / theirs) is
# kept; the median is printed with the figures. Both are bound by the
# relay's own pace (a Python timer a byte), below what the wire would carry,
# so the figures compare the two masters, not the line.
#
#   bench/modbus_serial_beside_pymodbus.py [--daemon build-bench/ModbusDaemon]
#                                          [--bauds 9600,115200] [--seconds 5]
#                                          [--rounds 3]
import argparse
import json
import logging
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "tests", "peers", "modbus_serial_relay.py")


class Relay:
    def __init__(self, baud, folder):
        self.state = os.path.join(folder, "relay-%d.state" % baud)
        self.process = subprocess.Popen(["/usr/bin/python3", RELAY, str(baud), self.state],
                                        stdin=subprocess.PIPE, text=True)
        end = time.monotonic() + 10
        while not os.path.exists(self.state):
            if time.monotonic() > end:
                raise SystemExit("the relay did not start")
            time.sleep(0.01)
        with open(self.state) as f:
            self.path = f.read().strip()

    def registers(self):
        stats = self.state + ".stats"
        if os.path.exists(stats):
            os.remove(stats)
        self.process.stdin.write("stats\n")
        self.process.stdin.flush()
        end = time.monotonic() + 5
        while not os.path.exists(stats):
            if time.monotonic() > end:
                raise SystemExit("the relay gave no figures")
            time.sleep(0.01)
        with open(stats) as f:
            doc = json.load(f)
        return doc["answers"], doc["registers"]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def frame(kind, payload):
    return bytes([kind]) + struct.pack(">H", len(payload)) + payload


def run_daemon(daemon, relay, baud, folder, seconds):
    sock_path = os.path.join(folder, "daemon-%d.sock" % baud)
    process = subprocess.Popen([daemon, "--master", relay.path, str(baud), "N", "8", "1", sock_path],
                               stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 10
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                s.connect(sock_path)
                break
            except OSError:
                if time.monotonic() > end:
                    raise SystemExit("the daemon did not listen")
                time.sleep(0.02)
        for address in range(100, 110):
            s.sendall(frame(1, struct.pack(">BBHHI", 1, 3, address, 1, 10)))
        s.setblocking(False)
        time.sleep(1)  # the first reads

        def drain():
            try:
                while s.recv(65536):
                    pass
            except BlockingIOError:
                pass
        drain()
        a0, r0 = relay.registers()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            drain()
            time.sleep(0.01)
        a1, r1 = relay.registers()
        s.close()
        return (a1 - a0) / seconds, (r1 - r0) / seconds
    finally:
        process.terminate()
        process.wait()


def run_pymodbus(relay, baud, seconds):
    logging.disable(logging.CRITICAL)
    from pymodbus.client import ModbusSerialClient
    # (The time-out in whole seconds: this pymodbus turns 0.5 into 0, which
    # gives up on every answer at once.)
    client = ModbusSerialClient(port=relay.path, baudrate=baud, timeout=1)
    client.connect()
    for _ in range(3):
        client.read_holding_registers(100, 10, slave=1)
    a0, r0 = relay.registers()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        client.read_holding_registers(100, 10, slave=1)
    a1, r1 = relay.registers()
    client.close()
    return (a1 - a0) / seconds, (r1 - r0) / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default=os.path.join(HERE, "..", "build-bench", "ModbusDaemon"))
    parser.add_argument("--bauds", default="9600,115200")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for baud in [int(b) for b in args.bauds.split(",")]:
            relay = Relay(baud, folder)
            ratios = []
            for round_ in range(args.rounds):
                ours = run_daemon(os.path.abspath(args.daemon), relay, baud, folder, args.seconds)
                theirs = run_pymodbus(relay, baud, args.seconds)
                ratios.append(ours[1] / theirs[1] if theirs[1] else float("nan"))
                print("%6d Bd round %d: daemon %.1f polls/s %.0f registers/s, pymodbus %.1f polls/s "
                      "%.0f registers/s" % (baud, round_ + 1, ours[0], ours[1], theirs[0], theirs[1]))
            print("%6d Bd: registers a second, daemon / pymodbus, median of %d rounds: %.2f"
                  % (baud, len(ratios), statistics.median(ratios)))
            relay.close()


if __name__ == "__main__":
    sys.exit(main())
