#!/usr/bin/env python3
"""Turns an icon file into the compiled-in tray icon of the Linux build
(src/tray/linux/tray_icon.h): every image of the file as ARGB32 pixels in
network byte order, smallest first, as C++ source.  The Linux icon thus holds
the same images as the Windows program's icon group.

    ico_to_pixmaps.py INPUT.ico OUTPUT.cpp

Each image must be an uncompressed 32-bit BGRA bitmap (the form
make_tray_icon.py writes); its alpha channel is the transparency.
"""
import struct
import sys


def read_images(path):
    """The images of the icon file as (width, height, [(a, r, g, b), ...]),
    pixels top-down, sorted by width."""
    data = open(path, "rb").read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    if kind != 1 or count < 1:
        raise SystemExit(f"{path}: not an icon file")
    images = []
    for entry in range(count):
        _, _, _, _, _, _, _, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * entry)
        header_size, width, double_height, _, bits, compression = struct.unpack_from("<IiiHHI", data, offset)
        height = double_height // 2
        if bits != 32 or compression != 0:
            raise SystemExit(f"{path}: image {entry} is not an uncompressed 32-bit bitmap")
        pixels_at = offset + header_size
        argb = []
        for y in range(height):
            row_at = pixels_at + (height - 1 - y) * width * 4
            for x in range(width):
                b, g, r, a = data[row_at + 4 * x:row_at + 4 * x + 4]
                argb.append((a, r, g, b))
        images.append((width, height, argb))
    return sorted(images, key=lambda image: image[0])


def c_bytes(argb):
    flat = [value for pixel in argb for value in pixel]
    lines = []
    for i in range(0, len(flat), 16):
        lines.append("    " + ", ".join(f"0x{v:02x}" for v in flat[i:i + 16]) + ",")
    return "\n".join(lines)


def main(source, output):
    images = read_images(source)
    with open(output, "w") as f:
        f.write(f"// Generated from {source.split('/')[-1]} by ico_to_pixmaps.py; do not edit.\n")
        f.write('#include "tray/linux/tray_icon.h"\n\nnamespace {\n')
        for width, height, argb in images:
            f.write(f"const unsigned char argb_{width}x{height}[] = {{\n{c_bytes(argb)}\n}};\n")
        f.write("}  // namespace\n\nconst IconPixmap TRAY_ICON_PIXMAPS[] = {\n")
        for width, height, _ in images:
            f.write(f"    {{{width}, {height}, argb_{width}x{height}}},\n")
        f.write("};\n")
        f.write(f"const size_t TRAY_ICON_PIXMAP_COUNT = {len(images)};\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
