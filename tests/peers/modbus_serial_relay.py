#!/usr/bin/python3
# A serial line with a Modbus RTU slave on it, for the tests:
#   modbus_serial_relay.py BAUD STATE_FILE
# makes a pseudo-terminal for the master and answers it as unit 1 of an RTU
# line at the line's real speed (10 bits a byte: each byte leaves after the
# one before has been on the line for its time), written from the protocol:
# reads of holding registers (function 3) 0..199, where 100..109 hold
# 1000..1009, 198 and 199 hold 1198 and 1199 and the rest 0; a read past 199
# is refused with exception 2. No other unit answers. (Debian's pymodbus 3.0 serial slave
# holds a request until the next one arrives, which would make every late
# answer look like the master's fault.) It writes "MASTER_PATH\n" into
# STATE_FILE once all is ready, and then, on each line of its standard input:
#   noise N     N random bytes towards the master, at once
#   truncate    the next answer loses its second half
#   late A MS   the next answer to a read from address A leaves MS
#               milliseconds after its request, past the master's time-out
#   stats       writes the counts into STATE_FILE.stats (JSON): requests per
#               unit id, answers sent, registers in them
# and ends when its standard input ends.
import asyncio
import json
import os
import random
import sys
import termios
import tty



def raw_pty():
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.set_blocking(master, False)
    return master, slave, os.ttyname(slave)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Line:
    """The line towards the master: bytes wait in a queue and leave one at a
    time at the line's pace."""

    def __init__(self, loop, out_fd, byte_time):
        self.loop = loop
        self.out_fd = out_fd
        self.byte_time = byte_time
        self.queue = bytearray()
        self.busy_until = 0.0

    def put(self, data):
        self.queue += data
        self.loop.call_soon(self.pump)

    def pump(self):
        now = self.loop.time()
        while self.queue and now >= self.busy_until:
            b = self.queue[:1]
            del self.queue[:1]
            try:
                os.write(self.out_fd, b)
            except OSError:
                pass
            self.busy_until = max(self.busy_until, now) + self.byte_time
        if self.queue:
            self.loop.call_at(self.busy_until, self.pump)


class Relay:
    def __init__(self, baud):
        self.baud = baud
        self.byte_time = 10.0 / baud
        self.requests = {}
        self.answers = 0
        self.registers = 0
        self.cut_answer = False
        self.late = None  # (address, seconds)
        self.inbox = bytearray()  # from the master, not yet framed
        self.holding = [0] * 200
        for i in range(10):
            self.holding[100 + i] = 1000 + i
        self.holding[198] = 1198
        self.holding[199] = 1199

    def start(self, loop):
        self.m_master, self.m_slave, self.master_path = raw_pty()
        self.to_master = Line(loop, self.m_master, self.byte_time)
        self.loop = loop
        loop.add_reader(self.m_master, self.from_master)

    def from_master(self):
        try:
            data = os.read(self.m_master, 4096)
        except (BlockingIOError, OSError):
            return
        self.inbox += data
        # Reads (8 bytes) counted by unit id; unit 1 answers once the
        # request has been on the line and a frame gap has passed.
        while len(self.inbox) >= 8:
            frame = bytes(self.inbox[:8])
            if crc16(frame[:6]) != (frame[6] | frame[7] << 8):
                del self.inbox[:1]
                continue
            del self.inbox[:8]
            self.requests[frame[0]] = self.requests.get(frame[0], 0) + 1
            if frame[0] != 1 or frame[1] != 3:
                continue
            start = frame[2] << 8 | frame[3]
            count = frame[4] << 8 | frame[5]
            if count < 1 or count > 125 or start + count > len(self.holding):
                body = bytes([1, 0x83, 2])
            else:
                self.registers += count
                body = bytes([1, 3, 2 * count]) + b"".join(
                    bytes([v >> 8, v & 0xFF]) for v in self.holding[start:start + count])
            crc = crc16(body)
            answer = body + bytes([crc & 0xFF, crc >> 8])
            if self.cut_answer:
                self.cut_answer = False
                answer = answer[:len(answer) // 2]
            self.answers += 1
            delay = 8 * self.byte_time + 3.5 * 11 / self.baud
            if self.late and self.late[0] == start:
                delay = self.late[1]
                self.late = None
            self.loop.call_later(delay, self.to_master.put, answer)


async def main():
    baud = int(sys.argv[1])
    state = sys.argv[2]
    loop = asyncio.get_running_loop()
    relay = Relay(baud)
    relay.start(loop)
    await asyncio.sleep(0.1)
    with open(state + ".tmp", "w") as f:
        f.write(relay.master_path + "\n")
    os.rename(state + ".tmp", state)

    rnd = random.Random(3)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode().split()
        if not line:
            if reader.at_eof():
                break
            continue
        if line[0] == "noise":
            relay.to_master.put(bytes(rnd.randrange(256) for _ in range(int(line[1]))))
        elif line[0] == "truncate":
            relay.cut_answer = True
        elif line[0] == "late":
            relay.late = (int(line[1]), int(line[2]) / 1000.0)
        elif line[0] == "stats":
            with open(state + ".stats.tmp", "w") as f:
                json.dump({"requests": {str(k): v for k, v in relay.requests.items()}, "answers": relay.answers,
                           "registers": relay.registers}, f)
            os.rename(state + ".stats.tmp", state + ".stats")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(2)
    asyncio.run(main())
