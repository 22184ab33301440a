#!/usr/bin/env python3
"""Compares the uninstall logs (unins000.dat) of two installs: they must hold
the same records, apart from the time of the install that Inno Setup records
in them as SYSTEMTIMEs (eight 16-bit fields).

The file is a header of 448 bytes ending with the CRC-32 of the rest, then
blocks of records, each with a header of its own: its size, the size's
complement and the CRC-32 of its bytes. The records are compared as one
stream, wherever the blocks divide it.

usage: uninstall_log.py REFERENCE OTHER   (exit status 1 when they differ)
"""
import struct
import sys
import zlib

HEADER_SIZE = 448
BLOCK_HEADER = struct.Struct("<III")
SYSTEMTIME = struct.Struct("<8H")


class Damaged(Exception):
    pass


def read_log(path):
    """The header and the records of an uninstall log, every CRC checked."""
    with open(path, "rb") as f:
        data = f.read()
    header = data[:HEADER_SIZE]
    if len(header) < HEADER_SIZE or zlib.crc32(header[:-4]) != int.from_bytes(header[-4:], "little"):
        raise Damaged(f"{path}: no valid header")
    records = bytearray()
    offset = HEADER_SIZE
    while offset < len(data):
        if offset + BLOCK_HEADER.size > len(data):
            raise Damaged(f"{path}: a block header cut at {offset:#x}")
        size, complement, crc = BLOCK_HEADER.unpack_from(data, offset)
        block = data[offset + BLOCK_HEADER.size:offset + BLOCK_HEADER.size + size]
        if size ^ complement != 0xFFFFFFFF or len(block) != size or zlib.crc32(block) != crc:
            raise Damaged(f"{path}: a damaged block at {offset:#x}")
        records += block
        offset += BLOCK_HEADER.size + size
    return header, bytes(records)


def holds_time(data, start):
    """Whether the 16 bytes at `start` read as a valid SYSTEMTIME."""
    if start < 0 or start + SYSTEMTIME.size > len(data):
        return False
    year, month, weekday, day, hour, minute, second, milliseconds = SYSTEMTIME.unpack_from(data, start)
    return (1601 <= year <= 30827 and 1 <= month <= 12 and weekday <= 6 and 1 <= day <= 31
            and hour < 24 and minute < 60 and second < 60 and milliseconds < 1000)


def untimed_differences(reference, other):
    """The offsets where the records differ outside a time that both hold at
    the same place."""
    differing = [i for i, (a, b) in enumerate(zip(reference, other)) if a != b]
    left = []
    index = 0
    while index < len(differing):
        offset = differing[index]
        # Of the times around this difference, the one that covers the most
        # of the differences that follow.
        best = index
        for start in range(offset - SYSTEMTIME.size + 1, offset + 1):
            if holds_time(reference, start) and holds_time(other, start):
                end = index
                while end < len(differing) and differing[end] < start + SYSTEMTIME.size:
                    end += 1
                best = max(best, end)
        if best == index:
            left.append(offset)
            best += 1
        index = best
    return left


def main(reference_path, other_path):
    try:
        reference_header, reference = read_log(reference_path)
        other_header, other = read_log(other_path)
    except Damaged as error:
        print(f"uninstall_log.py: {error}")
        return 1
    if reference_header != other_header:
        print("uninstall_log.py: the headers differ")
        return 1
    if len(reference) != len(other):
        print(f"uninstall_log.py: {len(reference)} bytes of records in the reference, {len(other)} here")
        return 1
    left = untimed_differences(reference, other)
    if left:
        shown = ", ".join(f"{offset:#x}" for offset in left[:10])
        print(f"uninstall_log.py: the records differ outside the install time at {shown}")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(main(sys.argv[1], sys.argv[2]))
