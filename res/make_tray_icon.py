#!/usr/bin/env python3
"""Draws the agent's icon and writes it as tray.ico: one 32x32 image with a
256-colour palette and a transparency mask, the form of icon resource 200.
The same drawing, rendered at other sizes with smooth transparent edges,
gives the PNG icons of the desktop's application menu.

The drawing is a teal disc with a light rim and a white "T".  Edges are
smoothed by 4x4 supersampling into a palette of blends between the colours;
pixels mostly outside the disc are transparent.

    make_tray_icon.py OUTPUT.ico
    make_tray_icon.py --png SIZE OUTPUT.png
"""
import struct
import sys
import zlib

SIZE = 32
SAMPLES = 4
TEAL = (0x0F, 0x76, 0x7A)
RIM = (0x9F, 0xE3, 0xE0)
WHITE = (0xFF, 0xFF, 0xFF)


def shape_at(x, y):
    """The colour of the drawing at point (x, y) in pixels, or None outside."""
    cx = cy = SIZE / 2
    distance = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
    if distance > 15.5:
        return None
    if distance > 13.5:
        return RIM
    in_bar = 8.5 <= x <= 23.5 and 8 <= y <= 12
    in_stem = 13.5 <= x <= 18.5 and 8 <= y <= 25
    return WHITE if in_bar or in_stem else TEAL


def pixel(px, py, size=SIZE):
    """Averaged colour and coverage (0..1) of one pixel of the drawing
    scaled to `size` pixels square."""
    scale = SIZE / size
    colours = []
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = shape_at((px + (sx + 0.5) / SAMPLES) * scale, (py + (sy + 0.5) / SAMPLES) * scale)
            if c is not None:
                colours.append(c)
    if not colours:
        return None, 0.0
    average = tuple(round(sum(c[i] for c in colours) / len(colours)) for i in range(3))
    return average, len(colours) / SAMPLES ** 2


def write_png(size, output):
    """The drawing at `size` pixels as an 8-bit RGBA PNG, coverage as alpha."""
    rows = b""
    for py in range(size):
        rows += b"\0"
        for px in range(size):
            colour, coverage = pixel(px, py, size)
            rows += bytes(colour or (0, 0, 0)) + bytes([round(coverage * 255)])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(output, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
                + chunk(b"IEND", b""))


def write_ico(output):
    palette = [(0, 0, 0)]
    index_of = {(0, 0, 0): 0}
    pixels = []  # rows top-down of (palette index, opaque)
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            colour, coverage = pixel(px, py)
            if coverage < 0.5:
                row.append((0, False))
                continue
            if colour not in index_of:
                index_of[colour] = len(palette)
                palette.append(colour)
            row.append((index_of[colour], True))
        pixels.append(row)
    if len(palette) > 256:
        raise SystemExit("more than 256 colours")
    palette += [(0, 0, 0)] * (256 - len(palette))

    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    colour_table = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    xor = b"".join(bytes(index for index, _ in row) for row in reversed(pixels))
    and_mask = b""
    for row in reversed(pixels):
        bits = 0
        for px, (_, opaque) in enumerate(row):
            if not opaque:
                bits |= 1 << (31 - px)
        and_mask += struct.pack(">I", bits)
    image = header + colour_table + xor + and_mask

    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
    with open(output, "wb") as f:
        f.write(directory + entry + image)


if __name__ == "__main__":
    if sys.argv[1] == "--png":
        write_png(int(sys.argv[2]), sys.argv[3])
    else:
        write_ico(sys.argv[1])
