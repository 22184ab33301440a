#!/usr/bin/python3
"""Emulates the routines of the third sample, x87fixed.exe, before and after
tarvix-cli has patched it, with the harness of emulate_routines.py (Unicorn,
python3-unicorn).

  1. tarvix-cli patches the whole file (--start 0 --length 0) in the default
     mode, with --strict and with --unchecked.
  2. Every routine of the sample is called with each argument set below,
     under two initial control words, in the original and in each patched
     file; the outcome (result, FPU control, status and tag words, scratch
     registers, ESP and the callee-saved registers) is compared.
  3. Default and --strict: every outcome equals the original's, and every
     byte tarvix-cli changed in the sample's part of the code section was
     executed: a changed string, constant, record or stale byte is data that
     no call executes, so this catches those too.
  4. --unchecked replaces the 9B bytes of the constants, of the record and of
     the method pointer of the VMT: the harness must see those routines
     compute something else (or crash). This shows that the comparison of
     step 3 would catch a false removal there.

usage: emulate_fixed.py TARVIX_CLI X87FIXED_EXE
Exit status: 0 success, 1 a difference or a failure, 2 wrong usage.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulate_routines as harness  # noqa: E402

# name: (argument kinds, result kind), as in emulate_routines.py; a string is
# returned as its address.
ROUTINES = {
    "direct": ("dd", "d"), "switch": ("id", "d"), "name": ("i", "i"), "scaled": ("d", "d"),
    "scaled2": ("d", "d"), "root": ("d", "d"), "record_ratio": ("", "d"), "inline_text": ("", "i"),
    "virtual": ("ii", "d"),
}

X87FIXED = harness.Sample(ROUTINES, "_x87fix_", ("_x87fix_text_begin", "_x87fix_text_end"), "x87fixed.c")

# The constants inside the code, as x87fixed.c spells them.
SCALE = float.fromhex("0x1.bc9d9p-6")
OFFSET = float.fromhex("0x1.8137ddb2p+0")
OFFSET2 = float.fromhex("0x1.013793bcp+1")
SCALE2 = float.fromhex("0x1.bc1dcp-6")
ROOT_FACTOR = float.fromhex("0x1.bd8ddp+10")

# (routine, arguments, expected result or None, from x87fixed.c)
CASES = [
    # x87fixed.c
    ("direct", (1.5, 2.5), 6.0, True),
    ("switch", (0, 6.25), 2.5, True),
    ("switch", (1, 1.5), 3.0, True),
    ("switch", (2, -4.0), 4.0, True),
    ("switch", (3, 0.75), -0.75, True),
    ("switch", (9, 0.5), 0.5, True),
    ("name", (0,), None, True),
    ("name", (1,), None, True),
    ("name", (2,), None, True),
    ("name", (3,), None, True),
    ("scaled", (100.0,), 100.0 * SCALE + OFFSET, True),
    ("scaled2", (-1.0,), (-1.0 + OFFSET2) * SCALE2, True),
    ("root", (6.25,), 2.5 * ROOT_FACTOR, True),
    ("record_ratio", (), 221.0 / 155.0, True),
    ("inline_text", (), None, True),
    ("virtual", (0, 0), 9.0, True),
    ("virtual", (0, 1), 12.0, True),
    ("virtual", (1, 0), 4.0, True),
    ("virtual", (1, 1), 2.0 * math.sqrt(2.0), True),
    # more
    ("direct", (-2.0, 0.5), 3.0, False),
    ("switch", (-1, 0.5), 0.5, False),            # above 3 unsigned: x itself
    ("switch", (3, 0.0), -0.0, False),
    ("name", (5,), None, False),                  # 5 & 3: the same as 1
    ("scaled", (0.0,), OFFSET, False),
    ("scaled2", (0.5,), (0.5 + OFFSET2) * SCALE2, False),
    ("root", (0.0,), 0.0, False),
    ("root", (2.0,), math.sqrt(2.0) * ROOT_FACTOR, False),
]

# Routines whose data --unchecked changes, and where it shows.
BROKEN_BY_PLAIN_RULE = ("scaled", "scaled2", "root", "record_ratio", "virtual")


if __name__ == "__main__":
    sys.exit(harness.run_modes_main(X87FIXED, CASES, BROKEN_BY_PLAIN_RULE))
