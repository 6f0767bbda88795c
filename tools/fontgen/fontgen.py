#!/usr/bin/env python3
"""Generates display/fonts.cpp, the LCD's three glyph tables, from the Linux
console fonts that Debian's console-setup-linux package installs in
/usr/share/consolefonts.

  font8   8 x 8,   codes 33-130   from Lat15-VGA8
  font16  16 x 16, codes 37-96    from Lat15-TerminusBold16 (8 x 16), doubled in width;
                                   '[' and ']' are the units degrees C and F
  font32  32 x 48, '0'-'9', '-'   from Lat15-TerminusBold24x12, doubled in both directions

Each table entry is one column byte of one page (bit 0 the top dot), as the
ST7565 takes it. A few marks that the console fonts lack are drawn here.

usage: fontgen.py [--font-dir DIR] [-o FILE]
"""

import argparse
import gzip
import os
import struct
import sys

FONT8_SOURCE = "Lat15-VGA8.psf.gz"
FONT16_SOURCE = "Lat15-TerminusBold16.psf.gz"
FONT32_SOURCE = "Lat15-TerminusBold24x12.psf.gz"

FONT8_FIRST, FONT8_LAST, BLANK_CODE = 33, 130, 96
FONT16_FIRST, FONT16_LAST = 37, 96
FONT16_CHARS = "%-./0123456789:;=ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]"
FONT32_CHARS = "0123456789-"

# Dot row of the 48-row digit cell on which the digits stand: the bottom of
# the decimal point, which the driver draws on dot rows 46-50 of the screen
# (the cell starts at dot row 8).
FONT32_BASELINE = 42
# Blank columns left of a big digit, so the decimal point (4 columns at the
# left edge of a cell) never touches it.
FONT32_LEFT = 4


class Font:
    """A console font: glyph bitmaps as lists of rows of 0/1 and the map from
    Unicode code points to glyph numbers."""

    def __init__(self, path):
        data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
        self.unicode = {}
        if data[:4] == b"\x72\xb5\x4a\x86":
            header = struct.unpack("<8I", data[:32])
            _, _, header_size, flags, count, glyph_bytes, self.height, self.width = header
            offset = header_size
            raw = [data[offset + i * glyph_bytes:offset + (i + 1) * glyph_bytes] for i in range(count)]
            if flags & 1:
                self._read_psf2_table(data[offset + count * glyph_bytes:], count)
        elif data[:2] == b"\x36\x04":
            mode, self.height = data[2], data[3]
            self.width = 8
            count = 512 if mode & 1 else 256
            raw = [data[4 + i * self.height:4 + (i + 1) * self.height] for i in range(count)]
            if mode & 6:
                self._read_psf1_table(data[4 + count * self.height:], count)
        else:
            sys.exit("fontgen: %s is not a PSF font" % path)
        row_bytes = (self.width + 7) // 8
        self.glyphs = []
        for g in raw:
            rows = []
            for r in range(self.height):
                bits = int.from_bytes(g[r * row_bytes:(r + 1) * row_bytes], "big") >> (row_bytes * 8 - self.width)
                rows.append([(bits >> (self.width - 1 - x)) & 1 for x in range(self.width)])
            self.glyphs.append(rows)

    def _read_psf1_table(self, table, count):
        glyph, pos, in_sequence = 0, 0, False
        while glyph < count and pos + 1 < len(table):
            u = table[pos] | table[pos + 1] << 8
            pos += 2
            if u == 0xFFFF:
                glyph, in_sequence = glyph + 1, False
            elif u == 0xFFFE:
                in_sequence = True
            elif not in_sequence:
                self.unicode.setdefault(u, glyph)

    def _read_psf2_table(self, table, count):
        pos = 0
        for glyph in range(count):
            end = table.index(b"\xff", pos)
            # Code points before the first 0xFE start sequences; only single ones count.
            for ch in table[pos:end].split(b"\xfe")[0].decode("utf-8"):
                self.unicode.setdefault(ord(ch), glyph)
            pos = end + 1

    def glyph(self, code_point):
        if code_point not in self.unicode:
            sys.exit("fontgen: U+%04X is missing from the font" % code_point)
        return self.glyphs[self.unicode[code_point]]


def blank(width, height):
    return [[0] * width for _ in range(height)]


def scaled(rows, sx, sy):
    return [[bit for bit in row for _ in range(sx)] for row in rows for _ in range(sy)]


def placed(rows, width, height, dx, dy):
    """rows moved by (dx, dy) into a width x height cell, cut at its edges."""
    cell = blank(width, height)
    for y, row in enumerate(rows):
        for x, bit in enumerate(row):
            if bit and 0 <= x + dx < width and 0 <= y + dy < height:
                cell[y + dy][x + dx] = 1
    return cell


def column_bytes(cell, first_row):
    """The 8-dot column bytes of one page of a cell, bit 0 the top dot."""
    return [sum(cell[first_row + b][x] << b for b in range(8)) for x in range(len(cell[0]))]


# Marks the console fonts do not have, drawn rather than typed in.
def cursor_block():
    # A filled 5 x 6 block: the text box's cursor.
    cell = blank(8, 8)
    for y in range(1, 7):
        for x in range(1, 6):
            cell[y][x] = 1
    return cell


def up_left_arrow():
    # A diagonal shaft from the lower right to the upper left corner with a
    # head of two strokes along the top and the left edge.
    cell = blank(8, 8)
    for i in range(6):
        cell[1 + i][1 + i] = 1
    for i in range(5):
        cell[1 + i][2 + i] = 1  # a second dot, as bold as the font's strokes
    for i in range(4):
        cell[1][1 + i] = 1
        cell[1 + i][1] = 1
    return cell


def degree_mark(font, letter):
    # The temperature units of the large font: a degree sign and a letter
    # in one 16-dot cell, the letter emboldened by a second copy one dot on.
    cell = placed(font.glyph(0x00B0), 16, 16, -1, 0)
    letter_rows = font.glyph(ord(letter))
    for dx in (6, 7):
        for y, row in enumerate(placed(letter_rows, 16, 16, dx, 0)):
            for x, bit in enumerate(row):
                cell[y][x] |= bit
    return cell


def font8_table(font):
    table = []
    for code in range(FONT8_FIRST, FONT8_LAST + 1):
        if code == BLANK_CODE:
            cell = blank(8, 8)
        elif code == ord("^"):
            cell = font.glyph(0x00B2)  # superscript two, for units such as m^2
        elif code == 127:
            cell = cursor_block()
        elif code == 128:
            cell = font.glyph(0x21B5)  # return arrow
        elif code == 129:
            cell = font.glyph(0x2190)  # left arrow
        elif code == 130:
            cell = up_left_arrow()
        else:
            cell = font.glyph(code)
        table.append((code, column_bytes(cell, 0)))
    return table


def font16_table(font):
    table = []
    for code in range(FONT16_FIRST, FONT16_LAST + 1):
        if code == ord("["):
            cell = degree_mark(font, "C")
        elif code == ord("]"):
            cell = degree_mark(font, "F")
        elif chr(code) in FONT16_CHARS:
            cell = scaled(font.glyph(code), 2, 1)
        else:
            cell = blank(16, 16)
        table.append((code, column_bytes(cell, 0) + column_bytes(cell, 8)))
    return table


def font32_table(font):
    bottom = max(y for y, row in enumerate(font.glyph(ord("0"))) if any(row))
    dy = FONT32_BASELINE - (2 * bottom + 1)
    table = []
    for ch in FONT32_CHARS:
        cell = placed(scaled(font.glyph(ord(ch)), 2, 2), 32, 48, FONT32_LEFT, dy)
        data = []
        for page in range(6):
            data += column_bytes(cell, page * 8)
        table.append((ord(ch), data))
    return table


def describe(code):
    names = {94: "'^' drawn as superscript 2", 96: "blank", 127: "cursor block", 128: "return arrow",
             129: "left arrow", 130: "up-left arrow"}
    if code in names:
        return "%d %s" % (code, names[code])
    return "%d '%s'" % (code, chr(code)) if chr(code) != "\\" else "%d backslash" % code


def emit_table(out, name, table, per_line):
    size = sum(len(data) for _, data in table)
    out.append("const std::array<uint16_t, %d> %s = {{" % (size, name))
    for code, data in table:
        out.append("    // %s" % describe(code))
        for i in range(0, len(data), per_line):
            out.append("    " + " ".join("0x%02X," % b for b in data[i:i + per_line]))
    out.append("}};")
    out.append("")


def generate(font_dir):
    f8 = Font(os.path.join(font_dir, FONT8_SOURCE))
    f16 = Font(os.path.join(font_dir, FONT16_SOURCE))
    f32 = Font(os.path.join(font_dir, FONT32_SOURCE))
    out = [
        "// Generated by tools/fontgen/fontgen.py from the console fonts %s," % FONT8_SOURCE,
        "// %s and %s. Do not edit; run the tool." % (FONT16_SOURCE, FONT32_SOURCE),
        '#include "display/fonts.h"',
        "",
    ]
    emit_table(out, "font8", font8_table(f8), 8)
    emit_table(out, "font16", font16_table(f16), 16)
    emit_table(out, "font32", font32_table(f32), 16)
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description="Generates the LCD's glyph tables from console fonts.")
    parser.add_argument("--font-dir", default="/usr/share/consolefonts")
    parser.add_argument("-o", "--output", help="file to write (standard output when not given)")
    args = parser.parse_args()
    text = generate(args.font_dir)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
