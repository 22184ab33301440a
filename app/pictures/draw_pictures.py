#!/usr/bin/env python3
"""Writes the four button pictures as XPM source (app/pictures/*.xpm), or as
Windows bitmaps for the Windows window's resources.

Each picture is a 16 x 16 drawing in the 16 colours of the classic VGA
palette, stored as one 32 x 16 image of two states side by side: the drawing
itself for the normal button, then a greyed, embossed copy for the disabled
button. Olive stands for "transparent" and is the colour of the bottom-left
pixel of every picture.

    draw_pictures.py [--check] FOLDER
    draw_pictures.py --bmp FOLDER

With --check nothing is written; the exit status says whether the files in
FOLDER are what this script draws. With --bmp the same strips are written as
24-bit Windows bitmaps (FOLDER/NAME.bmp), at build time.
"""
import pathlib
import struct
import sys

# One character per colour, the 16-colour VGA palette.
PALETTE = [
    ("#", "#000000"),  # black
    ("m", "#800000"),  # maroon
    ("G", "#008000"),  # green
    (".", "#808000"),  # olive: transparent
    ("b", "#000080"),  # navy
    ("p", "#800080"),  # purple
    ("t", "#008080"),  # teal
    ("s", "#C0C0C0"),  # silver
    ("g", "#808080"),  # gray
    ("r", "#FF0000"),  # red
    ("l", "#00FF00"),  # lime
    ("y", "#FFFF00"),  # yellow
    ("n", "#0000FF"),  # blue
    ("f", "#FF00FF"),  # fuchsia
    ("a", "#00FFFF"),  # aqua
    ("w", "#FFFFFF"),  # white
]
TRANSPARENT = "."
RGB = {key: tuple(int(value[i:i + 2], 16) for i in (1, 3, 5)) for key, value in PALETTE}

DRAWINGS = {
    # A sheet of paper with lines of text and a folded corner, short rays of
    # light around it.
    "input_file": [
        "y......y......y.",
        ".y.....y.....y..",
        "...#######......",
        "...#wwwww##.....",
        "yy.#wwwww#w#..yy",
        "...#w###w####...",
        "...#wwwwwwww#...",
        "...#w######w#...",
        "yy.#wwwwwwww#.yy",
        "...#w######w#...",
        "...#wwwwwwww#...",
        "...#w#####ww#...",
        ".y.#wwwwwwww#.y.",
        "y..##########..y",
        "................",
        "................",
    ],
    # A sheet of paper from which a red arrow bends down into a diskette.
    "output_file": [
        "#######.........",
        "#wwwww##........",
        "#w###w#w#.......",
        "#wwwwwww#rrr....",
        "#w#####w#rrrrr..",
        "#wwwwwww#...rr..",
        "#w#####w#...rr..",
        "#wwwwwww#.rrrrrr",
        "#########..rrrr.",
        "............rr..",
        "......bbssssssbb",
        "......bbss#sssbb",
        "......bbssssssbb",
        "......bbbbbbbbbb",
        "......bbwwwwwwbb",
        "......bbwwwwwwbb",
    ],
    # A black triangle pointing right, inside a framed square ("play").
    "go": [
        "................",
        ".##############.",
        ".#wwwwwwwwwwwwg#",
        ".#wssssssssssgg#",
        ".#ws#ssssssssgg#",
        ".#ws##sssssssgg#",
        ".#ws###ssssssgg#",
        ".#ws####sssssgg#",
        ".#ws#####ssssgg#",
        ".#ws####sssssgg#",
        ".#ws###ssssssgg#",
        ".#ws##sssssssgg#",
        ".#ws#ssssssssgg#",
        ".#wgggggggggggg#",
        ".##############.",
        "................",
    ],
    # An open door: the dark doorway in its frame, the leaf swung out to the
    # left with its knob.
    "exit": [
        "................",
        "......gggggggg..",
        ".....mg######g..",
        "...mmmg######g..",
        ".mmmmmg######g..",
        ".mmmmmg######g..",
        ".mmmmmg######g..",
        ".myymmg######g..",
        ".myymmg######g..",
        ".mmmmmg######g..",
        ".mmmmmg######g..",
        ".mmmmmg######g..",
        ".mmmmmg######g..",
        "...mmmg######g..",
        ".....mg######g..",
        "......gggggggg..",
    ],
}


def is_ink(key):
    """Pixels that stay visible in the disabled picture: the dark ones."""
    if key == TRANSPARENT:
        return False
    red, green, blue = RGB[key]
    return 0.299 * red + 0.587 * green + 0.114 * blue < 160


def disabled_copy(rows):
    """The greyed, embossed copy: the dark pixels in gray over a white copy
    of them shifted one pixel right and down; everything else transparent."""
    size = len(rows)
    out = [[TRANSPARENT] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            if is_ink(rows[y][x]) and x + 1 < size and y + 1 < size:
                out[y + 1][x + 1] = "w"
    for y in range(size):
        for x in range(size):
            if is_ink(rows[y][x]):
                out[y][x] = "g"
    return ["".join(row) for row in out]


def xpm_text(name, rows):
    strip = strip_rows(name, rows)
    lines = ['"32 16 16 1",']
    lines += [f'"{key} c {value}",' for key, value in PALETTE]
    lines += [f'"{row}",' for row in strip]
    lines[-1] = lines[-1].rstrip(",")
    return ("/* XPM */\n/* Written by draw_pictures.py; edit the drawing there. */\n"
            f"static const char* const {name}_xpm[] = {{\n" + "\n".join(lines) + "\n};\n")


def strip_rows(name, rows):
    """The picture's 32 x 16 strip: the drawing, then its disabled copy."""
    for row in rows:
        assert len(row) == 16 and all(key in RGB for key in row), (name, row)
    assert len(rows) == 16 and rows[-1][0] == TRANSPARENT, name
    return [normal + greyed for normal, greyed in zip(rows, disabled_copy(rows))]


def bmp_bytes(name, rows):
    """A 24-bit bottom-up Windows bitmap of the strip."""
    strip = strip_rows(name, rows)
    width, height = len(strip[0]), len(strip)
    stride = (width * 3 + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(strip):
        line = bytearray()
        for key in row:
            red, green, blue = RGB[key]
            line += bytes((blue, green, red))
        pixels += line + bytes(stride - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + bytes(pixels)


def write_bitmaps(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name, rows in DRAWINGS.items():
        (folder / f"{name}.bmp").write_bytes(bmp_bytes(name, rows))
    return 0


def main(argv):
    if "--bmp" in argv:
        return write_bitmaps(pathlib.Path([arg for arg in argv[1:] if arg != "--bmp"][0]))
    check = "--check" in argv
    folder = pathlib.Path([arg for arg in argv[1:] if arg != "--check"][0])
    stale = []
    for name, rows in DRAWINGS.items():
        path = folder / f"{name}.xpm"
        text = xpm_text(name, rows)
        if check:
            if not path.exists() or path.read_text() != text:
                stale.append(str(path))
        else:
            path.write_text(text)
    if stale:
        print("out of date (run draw_pictures.py):", *stale, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
