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
#   display_board.py live LINK PNG [KEYS]
#       a board on a pseudo-terminal for a local run: LINK becomes a link to
#       the terminal's far end (the controller's display line), the board
#       says hello until the first write, answers every write as the board
#       does, and writes what the panel shows to PNG (4x scale, replaced
#       whole) whenever it changes, at most five times a second. A file KEYS
#       that appears holds input, one word a line (left, right, left4,
#       right4, press: the knob turned or pressed), sent and the file removed.
#       Runs until it is stopped; the link is removed then.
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


def feed(chip, data, answers):
    """Runs the whole frames at the start of data through the chip and
    appends the board's answers. Returns how many bytes it took; a stray
    byte raises ValueError."""
    i = 0
    while i < len(data):
        b = data[i]
        if b == 0xFF:
            if i + 2 >= len(data):
                break
            n, addr = data[i + 1], data[i + 2]
            if i + 3 + n >= len(data):
                break
            frame = data[i + 3:i + 3 + n]
            if data[i + 3 + n] != 0x1F:
                raise ValueError("bad write frame at %d" % i)
            if addr == 0x78:
                chip.message(frame)
                answers.append(0x2F)
            else:
                answers.append(0x2E)
            i += n + 4
        elif b == 0xFE:
            if i + 3 > len(data):
                break
            i += 3
        elif b == 0xFD:
            if i + 4 > len(data):
                break
            i += 4
        elif b == 0x1F:
            i += 1
        else:
            raise ValueError("stray byte %02x at %d" % (b, i))
    return i


def save(rows, path):
    from PIL import Image
    img = Image.new("1", (128, 64), 0)
    for y, row in enumerate(rows):
        for x, c in enumerate(row):
            if c == "1":
                img.putpixel((x, y), 1)
    img.resize((512, 256), Image.NEAREST).save(path)


def panel(argv):
    data = bytes.fromhex(sys.stdin.read().strip())
    chip = SH1106()
    answers = bytearray()
    try:
        took = feed(chip, data, answers)
    except ValueError as e:
        sys.exit(str(e))
    if took != len(data):
        sys.exit("bad write frame at %d" % took)
    rows = chip.rows()
    print(answers.hex())
    print("/".join(rows))
    print("on" if chip.on else "off")
    if len(argv) > 0:
        from PIL import Image
        save(rows, argv[0])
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


def live(link, png, keys=None):
    import os
    import select
    import signal
    import time
    import tty
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    name = os.ttyname(slave)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(name, link)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    chip = SH1106()
    pending = b""
    written = False
    shown = None
    last_save = 0.0
    last_hello = 0.0
    try:
        while True:
            now = time.monotonic()
            if not written and now - last_hello >= 1.0:
                os.write(master, bytes([EVENTS["hello"]]))
                last_hello = now
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    pending += os.read(master, 4096)
                except OSError:
                    pending = b""
                answers = bytearray()
                try:
                    took = feed(chip, pending, answers)
                except ValueError:
                    took = len(pending)  # a stray byte: start again with what comes next
                pending = pending[took:]
                written = written or bool(answers)
                if answers:
                    os.write(master, bytes(answers))
            if keys and os.path.exists(keys):
                with open(keys) as f:
                    words = f.read().split()
                os.remove(keys)
                for w in words:
                    names = ["down", "up"] if w == "press" else [w] if w in EVENTS else []
                    os.write(master, bytes(EVENTS[n] for n in names))
            rows = chip.rows()
            if rows != shown and now - last_save >= 0.2:
                save(rows, png + ".tmp.png")
                os.replace(png + ".tmp.png", png)
                shown = rows
                last_save = now
    finally:
        if os.path.islink(link):
            os.remove(link)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "panel":
        panel(sys.argv[2:])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "live":
        live(*sys.argv[2:])
    elif len(sys.argv) > 1 and sys.argv[1] == "events":
        print(bytes(EVENTS[e] for e in sys.argv[2:]).hex())
    else:
        sys.exit("usage: display_board.py panel [PNG [GOLDEN]] | events NAME... | live LINK PNG")


main()
