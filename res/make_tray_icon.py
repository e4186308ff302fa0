#!/usr/bin/env python3
"""Draws the agent's icon and writes it as an icon file or as the PNGs of
the hicolor icon theme (files made with the caller's umask).

The drawing is a teal disc with a light rim and a white "T", rendered anew
for each size rather than scaled: the T's strokes are snapped to whole
pixels, centred on the disc, so that they stay sharp down to 16x16, and the
radii to whole pixels, so that the rim is as wide all round; the round edges
are smoothed by supersampling.  Colours are straight (not premultiplied),
coverage is alpha.

    make_tray_icon.py tray.ico OUTPUT     icon resource 200 (res/tray.ico)
    make_tray_icon.py favicon.ico OUTPUT  the demo site's favicon
    make_tray_icon.py --hicolor THEME     THEME/NxN/apps/tavro-agent.png for
                                          every size of the hicolor theme

Icon files hold one 32-bit BGRA image per size with its transparency mask,
the form Windows, Wine and browsers all read.  Both icon files are
committed; `make icons` writes them again.
"""
import math
import os
import struct
import sys
import zlib

# The sizes in each icon file, smallest first.  Resource 200 is what the
# Windows shell loads for the notification area (16, and 24 or 32 on larger
# screens) and what the Linux backend offers a panel (16 to 64 px).
ICON_FILES = {
    "tray.ico": (16, 22, 24, 32, 48, 64),
    "favicon.ico": (16, 32, 48),
}

# The hicolor theme's sizes: panels and menus from 16 px, application menus
# and launchers on scaled screens up to 256 px.
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
HICOLOR_NAME = "tavro-agent.png"

TEAL = (0x0F, 0x76, 0x7A)
RIM = (0x9F, 0xE3, 0xE0)
WHITE = (0xFF, 0xFF, 0xFF)

# The design on a 32-unit square.  The stem and bar widths sit away from an
# even pixel count at every size so that snapping them is never a tie.
DESIGN = 32
DISC_RADIUS = 15.5
RIM_WIDTH = 2.0
BAR_WIDTH = 15.4
BAR_HEIGHT = 4.0
STEM_WIDTH = 4.6
T_TOP = 8.0
T_BOTTOM = 25.0

EDGE_SAMPLES = 8


def whole(value):
    return math.floor(value + 0.5)


def centred_span(size, width):
    """The pixel columns [start, end) of a stroke about `width` pixels wide
    centred in `size` pixels: a whole number of pixels, at least one, with
    the parity of `size` so that it is centred exactly."""
    count = 2 * whole((width - size % 2) / 2) + size % 2
    count = max(count, 2 - size % 2)
    start = (size - count) // 2
    return start, start + count


class Drawing:
    """The drawing laid out for a `size`-pixel square."""

    def __init__(self, size):
        scale = size / DESIGN
        self.size = size
        self.centre = size / 2
        self.outer = whole(DISC_RADIUS * scale)
        self.inner = self.outer - max(1, whole(RIM_WIDTH * scale))
        top = whole(T_TOP * scale)
        self.bar_x = centred_span(size, BAR_WIDTH * scale)
        self.bar_y = (top, top + max(1, whole(BAR_HEIGHT * scale)))
        self.stem_x = centred_span(size, STEM_WIDTH * scale)
        self.stem_y = (top, whole(T_BOTTOM * scale))

    def colour_at(self, x, y):
        """The colour at point (x, y) in pixels, or None outside the disc."""
        distance = math.hypot(x - self.centre, y - self.centre)
        if distance > self.outer:
            return None
        if distance > self.inner:
            return RIM
        in_bar = self.bar_x[0] <= x < self.bar_x[1] and self.bar_y[0] <= y < self.bar_y[1]
        in_stem = self.stem_x[0] <= x < self.stem_x[1] and self.stem_y[0] <= y < self.stem_y[1]
        return WHITE if in_bar or in_stem else TEAL

    def pixel(self, px, py):
        """The straight colour and the coverage (0..1) of pixel (px, py).

        The T's edges lie on pixel boundaries, so only a pixel that a circle
        crosses can be partly one colour and partly another; every other
        pixel is its centre's colour."""
        distance = math.hypot(px + 0.5 - self.centre, py + 0.5 - self.centre)
        half_diagonal = 0.71
        if all(abs(distance - radius) > half_diagonal for radius in (self.outer, self.inner)):
            colour = self.colour_at(px + 0.5, py + 0.5)
            return (colour, 1.0) if colour else (None, 0.0)
        colours = []
        for sy in range(EDGE_SAMPLES):
            for sx in range(EDGE_SAMPLES):
                colour = self.colour_at(px + (sx + 0.5) / EDGE_SAMPLES, py + (sy + 0.5) / EDGE_SAMPLES)
                if colour is not None:
                    colours.append(colour)
        if not colours:
            return None, 0.0
        average = tuple(round(sum(c[i] for c in colours) / len(colours)) for i in range(3))
        return average, len(colours) / EDGE_SAMPLES ** 2

    def rgba_rows(self):
        """Rows top-down of (r, g, b, a) pixels; transparent pixels are all 0."""
        rows = []
        for py in range(self.size):
            row = []
            for px in range(self.size):
                colour, coverage = self.pixel(px, py)
                alpha = round(coverage * 255)
                row.append(colour + (alpha,) if alpha else (0, 0, 0, 0))
            rows.append(row)
        return rows


def png_bytes(size):
    """The drawing at `size` pixels as an 8-bit RGBA PNG."""
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in Drawing(size).rgba_rows())

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icon_image(size):
    """One image of an icon file: a BITMAPINFOHEADER of twice the height,
    the BGRA pixels bottom-up, then the mask (a set bit is transparent)."""
    rows = Drawing(size).rgba_rows()
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_stride = (size + 31) // 32 * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for px, (_, _, _, alpha) in enumerate(row):
            if alpha == 0:
                bits[px // 8] |= 0x80 >> (px % 8)
        mask += bits
    return header + pixels + mask


def ico_bytes(sizes):
    images = [icon_image(size) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    for size, image in zip(sizes, images):
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + b"".join(images)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--hicolor":
        for size in HICOLOR_SIZES:
            folder = os.path.join(arguments[1], f"{size}x{size}", "apps")
            os.makedirs(folder, exist_ok=True)
            write(os.path.join(folder, HICOLOR_NAME), png_bytes(size))
    elif len(arguments) == 2 and arguments[0] in ICON_FILES:
        write(arguments[1], ico_bytes(ICON_FILES[arguments[0]]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
