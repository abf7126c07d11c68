#!/usr/bin/python3
# Makes Libs/Halvoria/DisplayFonts.cpp: the two built-in panel fonts, drawn
# from Debian's DejaVu fonts (fonts-dejavu-core) with python3-pil, in the
# panel's font layout (header, jump table, column-wise glyph bytes).
#   /usr/bin/python3 Libs/Halvoria/make_display_fonts.py > Libs/Halvoria/DisplayFonts.cpp
from PIL import Image, ImageDraw, ImageFont

DEJAVU = "/usr/share/fonts/truetype/dejavu/"


def make(path, size, height, widest, mono_advance, baseline):
    font = ImageFont.truetype(path, size)
    first, count = 32, 224
    rows = (height + 7) // 8
    jump, data = [], bytearray()
    for code in range(first, first + count):
        ch = bytes([code]).decode("latin-1")
        if mono_advance:
            advance = mono_advance
        else:
            advance = max(1, min(widest, int(round(font.getlength(ch)))))
        img = Image.new("1", (advance, height), 0)
        ImageDraw.Draw(img).text((0, baseline), ch, font=font, fill=1, anchor="ls")
        cols = []
        for x in range(advance):
            col = bytearray(rows)
            for y in range(height):
                if img.getpixel((x, y)):
                    col[y // 8] |= 1 << (y % 8)
            cols.append(bytes(col))
        while cols and not any(cols[-1]):
            cols.pop()
        if not cols:
            jump.append((0xFFFF, 0, advance))
            continue
        glyph = b"".join(cols)
        jump.append((len(data), len(glyph), advance))
        data += glyph
    out = bytearray([widest, height, first, count])
    for off, n, adv in jump:
        out += bytes([off >> 8, off & 0xFF, n, adv])
    return bytes(out + data)


def emit(name, blob):
    print(f"const uint8_t {name}[{len(blob)}] = {{")
    for i in range(0, len(blob), 16):
        print("    " + ", ".join(f"0x{b:02X}" for b in blob[i:i + 16]) + ",")
    print("};")
    print(f"const uint32_t {name}_Size = {len(blob)};\n")


print("// The built-in panel fonts, made by make_display_fonts.py from DejaVu Sans")
print("// Mono and DejaVu Sans (fonts-dejavu-core); do not edit by hand.\n")
print('#include "Libs/Halvoria/DisplayFonts.h"\n')
emit("g_DisplayFont_Monospaced_plain_8", make(DEJAVU + "DejaVuSansMono.ttf", 8, 10, 5, 5, 8))
emit("g_DisplayFont_ArialMT_Plain_16", make(DEJAVU + "DejaVuSans.ttf", 15, 19, 16, 0, 15))
