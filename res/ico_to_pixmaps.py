#!/usr/bin/env python3
"""Turns an icon file into the compiled-in icon resource of the Linux build:
ARGB32 pixmaps in network byte order at the icon's own size and at half
that size, as C++ source for the Win32 stand-in's resource table.

    ico_to_pixmaps.py RESOURCE_ID INPUT.ico OUTPUT.cpp

Reads the first image of the file, which must be an uncompressed 8-bit
palette bitmap with a transparency mask (the form tray.ico has).
"""
import struct
import sys


def read_icon(path):
    data = open(path, "rb").read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    if kind != 1 or count < 1:
        raise SystemExit(f"{path}: not an icon file")
    _, _, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6)
    (header_size, width, double_height, _, bits, compression, _, _, _, used, _) = struct.unpack_from(
        "<IiiHHIIiiII", data, offset)
    height = double_height // 2
    if bits != 8 or compression != 0:
        raise SystemExit(f"{path}: expected an uncompressed 8-bit image")
    colours = used or 256
    palette_at = offset + header_size
    palette = [struct.unpack_from("BBBB", data, palette_at + 4 * i)[:3] for i in range(colours)]
    xor_at = palette_at + 4 * colours
    xor_stride = (width + 3) & ~3
    and_at = xor_at + xor_stride * height
    and_stride = ((width + 31) // 32) * 4
    argb = []
    for y in range(height):
        row = height - 1 - y
        for x in range(width):
            b, g, r = palette[data[xor_at + row * xor_stride + x]]
            transparent = data[and_at + row * and_stride + x // 8] & (0x80 >> (x % 8))
            argb.append((0 if transparent else 255, r, g, b))
    return width, height, argb


def half_size(width, height, argb):
    """Averages each 2x2 block, weighting colours by their opacity."""
    out = []
    for y in range(0, height, 2):
        for x in range(0, width, 2):
            block = [argb[(y + dy) * width + x + dx] for dy in (0, 1) for dx in (0, 1)]
            alpha = sum(p[0] for p in block)
            if alpha == 0:
                out.append((0, 0, 0, 0))
                continue
            colour = tuple(round(sum(p[0] * p[i] for p in block) / alpha) for i in (1, 2, 3))
            out.append((round(alpha / 4),) + colour)
    return width // 2, height // 2, out


def c_bytes(argb):
    flat = [value for pixel in argb for value in pixel]
    lines = []
    for i in range(0, len(flat), 16):
        lines.append("    " + ", ".join(f"0x{v:02x}" for v in flat[i:i + 16]) + ",")
    return "\n".join(lines)


def main(resource_id, source, output):
    large = read_icon(source)
    small = half_size(*large)
    with open(output, "w") as f:
        f.write(f"// Generated from {source.split('/')[-1]} by ico_to_pixmaps.py; do not edit.\n")
        f.write('#include "tray/linux/stand_in.h"\n\nnamespace {\n')
        for name, (w, h, argb) in (("small", small), ("large", large)):
            f.write(f"const unsigned char {name}_argb[] = {{\n{c_bytes(argb)}\n}};\n")
        f.write("const IconPixmap pixmaps[] = {\n")
        f.write(f"    {{{small[0]}, {small[1]}, small_argb}},\n    {{{large[0]}, {large[1]}, large_argb}},\n}};\n")
        f.write("}  // namespace\n\n")
        f.write(f"const IconResource ICON_RESOURCES[] = {{{{{int(resource_id)}, pixmaps, 2}}}};\n")
        f.write("const size_t ICON_RESOURCE_COUNT = 1;\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
