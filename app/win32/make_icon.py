#!/usr/bin/env python3
"""Makes the Windows application icon from the desktop entry's SVG icon.

    make_icon.py RSVG_CONVERT ICON.svg OUTPUT.ico

rsvg-convert (Debian package librsvg2-bin) renders the picture at each size
Windows asks for; the sizes are packed as PNG images into one .ico file.
"""
import struct
import subprocess
import sys

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def render(rsvg_convert, svg, size):
    return subprocess.run([rsvg_convert, "--width", str(size), "--height", str(size),
                           "--format", "png", svg], check=True, capture_output=True).stdout


def ico_bytes(images):
    """ICONDIR, one ICONDIRENTRY per image (0 stands for 256), the images."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for size, png in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    return header + entries + b"".join(png for _, png in images)


def main(argv):
    rsvg_convert, svg, output = argv[1:4]
    images = [(size, render(rsvg_convert, svg, size)) for size in SIZES]
    with open(output, "wb") as ico:
        ico.write(ico_bytes(images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
