#!/usr/bin/python3
# A display board on the far side of the serial bridge, written from the
# bridge's byte tables and the SH1106 controller's command set.
#
#   display_board.py panel [PNG] [GOLDEN]
#       stdin: hex of the bytes the controller sent. Parses the bridge frames,
#       runs every write to address 0x78 through an SH1106 emulator (132-column
#       page memory, page and column addressing, display on/off) and prints
#       three lines: the hex of the board's answers (one 0x2F per write frame),
#       the panel's visible 128x64 picture as 64 rows of '0'/'1' joined by '/',
#       and "on" or "off". With PNG it saves the picture (4x scale); with
#       GOLDEN it also compares with that PNG and prints "golden ok" or
#       "golden differs" ("golden missing" without it). With VESK_UPDATE_GOLDEN=1
#       in the environment it writes GOLDEN instead ("golden written"); look at
#       the picture before committing it.
#   display_board.py events NAME...
#       prints the hex of the bytes the board sends for the named events
#       (hello, left, left4, right, right4, down, up, b4, b5, b6).
import sys

EVENTS = {"hello": 0x2D, "left": 0x0A, "left4": 0x0B, "down": 0x0C, "up": 0x0D,
          "right": 0x0E, "right4": 0x0F, "b4": 0xAD, "b5": 0xBD, "b6": 0xCD}

# Commands of the SH1106 that take one more byte.
TWO_BYTE = {0x81, 0xA8, 0xAD, 0xD3, 0xD5, 0xD9, 0xDA, 0xDB}


class SH1106:
    def __init__(self):
        self.ram = [[0] * 132 for _ in range(8)]
        self.page = 0
        self.column = 0
        self.on = False
        self.remap = False
        self.pending = None  # a two-byte command waiting for its argument

    def command(self, c):
        if self.pending is not None:
            self.pending = None
            return
        if c in TWO_BYTE:
            self.pending = c
        elif c <= 0x0F:
            self.column = (self.column & 0xF0) | c
        elif c <= 0x1F:
            self.column = (self.column & 0x0F) | ((c & 0x0F) << 4)
        elif 0xB0 <= c <= 0xB7:
            self.page = c & 7
        elif c == 0xAE:
            self.on = False
        elif c == 0xAF:
            self.on = True
        elif c in (0xA0, 0xA1):
            self.remap = c == 0xA1
        # start line, scan direction, contrast and the rest do not change
        # what this emulator shows

    def data(self, b):
        if self.column < 132:
            self.ram[self.page][self.column] = b
            self.column += 1

    def message(self, payload):
        # I2C payload: control bytes 0x80 (one command follows, then another
        # control byte), 0x00 (commands to the end), 0x40 (data to the end).
        i = 0
        while i < len(payload):
            ctrl = payload[i]
            i += 1
            if ctrl & 0x40:
                rest = payload[i:]
                if ctrl & 0x80 and rest:
                    self.data(rest[0])
                    i += 1
                    continue
                for b in rest:
                    self.data(b)
                return
            if ctrl & 0x80:
                if i < len(payload):
                    self.command(payload[i])
                    i += 1
                continue
            for c in payload[i:]:
                self.command(c)
            return

    def rows(self):
        out = []
        for y in range(64):
            row = []
            for x in range(128):
                col = 129 - x if self.remap else x + 2
                lit = self.on and (self.ram[y // 8][col] >> (y % 8)) & 1
                row.append("1" if lit else "0")
            out.append("".join(row))
        return out


def panel(argv):
    data = bytes.fromhex(sys.stdin.read().strip())
    chip = SH1106()
    answers = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if b == 0xFF and i + 2 < len(data):
            n, addr = data[i + 1], data[i + 2]
            frame = data[i + 3:i + 3 + n]
            end = data[i + 3 + n] if i + 3 + n < len(data) else None
            if end != 0x1F or len(frame) != n:
                sys.exit("bad write frame at %d" % i)
            if addr == 0x78:
                chip.message(frame)
                answers.append(0x2F)
            else:
                answers.append(0x2E)
            i += n + 4
        elif b == 0xFE:
            i += 3
        elif b == 0xFD:
            i += 4
        elif b == 0x1F:
            i += 1
        else:
            sys.exit("stray byte %02x at %d" % (b, i))
    rows = chip.rows()
    print(answers.hex())
    print("/".join(rows))
    print("on" if chip.on else "off")
    if len(argv) > 0:
        from PIL import Image
        img = Image.new("1", (128, 64), 0)
        for y, row in enumerate(rows):
            for x, c in enumerate(row):
                if c == "1":
                    img.putpixel((x, y), 1)
        img.resize((512, 256), Image.NEAREST).save(argv[0])
        if len(argv) > 1:
            import os
            import shutil
            if os.environ.get("VESK_UPDATE_GOLDEN") == "1":
                shutil.copyfile(argv[0], argv[1])
                print("golden written")
                return
            if not os.path.exists(argv[1]):
                print("golden missing")
                return
            gold = Image.open(argv[1]).convert("1").resize((128, 64), Image.NEAREST)
            same = all((gold.getpixel((x, y)) != 0) == (rows[y][x] == "1")
                       for y in range(64) for x in range(128))
            print("golden ok" if same else "golden differs")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "panel":
        panel(sys.argv[2:])
    elif len(sys.argv) > 1 and sys.argv[1] == "events":
        print(bytes(EVENTS[e] for e in sys.argv[2:]).hex())
    else:
        sys.exit("usage: display_board.py panel [PNG [GOLDEN]] | events NAME...")


main()
