#!/usr/bin/env python3
"""Fails when a file includes a header of a folder that is not below its own.

The layers, from the ground floor up. A file may include the headers of its
own folder and of the folders of lower layers, never those of its own layer's
other folders or of a higher layer.
"""
import pathlib
import re
import sys

LAYERS = [
    ["base"],  # byte reader, file access, number text, wide text
    ["x87", "pe"],  # the x87 decoder; the PE format
    ["check"],  # the removal check, on Zydis
    ["engine"],  # the run
    ["cli", "app"],  # the front ends
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".h", ".cpp")


def layer_of(folder):
    for level, folders in enumerate(LAYERS):
        if folder in folders:
            return level
    raise KeyError(folder)


def header_homes(root):
    """Maps each header name to the folder that holds it."""
    homes = {}
    for folders in LAYERS:
        for folder in folders:
            if not (root / folder).is_dir():
                sys.exit(f"no folder {folder}/ in {root}")
            for header in (root / folder).rglob("*.h"):
                name = header.relative_to(root / folder).as_posix()
                if name in homes:
                    sys.exit(f"{name} is both in {homes[name]}/ and in {folder}/")
                homes[name] = folder
    return homes


def upward_includes(root):
    homes = header_homes(root)
    for folders in LAYERS:
        for folder in folders:
            for source in sorted((root / folder).rglob("*")):
                if source.suffix not in SOURCES:
                    continue
                text = source.read_text(encoding="utf-8", errors="replace")
                for name in INCLUDE.findall(text):
                    home = homes.get(name)
                    if home is None or home == folder:
                        continue
                    if layer_of(home) >= layer_of(folder):
                        yield f"{source.relative_to(root)} includes {name} of {home}/"


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]
    faults = list(upward_includes(root))
    for fault in faults:
        print(fault)
    print(f"{len(faults)} includes against the layers")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
