#!/usr/bin/python3
"""Emulates the routines of the second sample, x87mixed.exe, before and after
tarvix-cli has patched it, with the harness of emulate_routines.py (Unicorn,
python3-unicorn).

  1. tarvix-cli patches the whole file (--start 0 --length 0) three times: in
     the default mode, with --strict and with --unchecked.
  2. Every routine of the sample (the one that nothing reaches included) is
     called with each argument set below, under two initial control words, in
     the original and in each patched file; the outcome (result, FPU control,
     status and tag words, scratch registers, ESP and the callee-saved
     registers) is compared.
  3. Default and --strict: every outcome equals the original's, and every
     byte tarvix-cli changed in the sample's code was executed.
  4. --unchecked replaces 9B bytes that are not FWAITs (the 9B of a SETNP, a
     CALL or LOOP displacement, a MOV immediate, an LEA displacement, a table
     read as data): the harness must see those routines compute something
     else there. This shows that the comparison of step 3 would catch a false
     removal in those routines.

usage: emulate_mixed.py TARVIX_CLI X87MIXED_EXE
Exit status: 0 success, 1 a difference or a failure, 2 wrong usage.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulate_routines as harness  # noqa: E402
from emulate_routines import NAN  # noqa: E402

# name: (argument kinds, result kind), as in emulate_routines.py.
ROUTINES = {
    "direct": ("dd", "d"), "apply": ("id", "d"), "switch": ("id", "d"), "exported": ("d", "d"),
    "by_pointer": ("d", "d"), "ordered": ("dd", "i"), "call_twice": ("i", "i"), "sum_to": ("i", "i"),
    "magic": ("", "i"),
    "offset": ("i", "i"), "table_word": ("", "i"), "table_word2": ("", "i"), "unreached": ("d", "d"),
}

X87MIXED = harness.Sample(ROUTINES, "_x87mix_", ("_x87mix_code_begin", "_x87mix_unreached_end"), "x87mixed.c")

# (routine, arguments, expected result, from x87mixed.c)
CASES = [
    # x87mixed.c
    ("direct", (3.0, 4.0), 13.0, True),
    ("apply", (0, -1.5), 2.25, True),
    ("apply", (1, 2.5), -2.5, True),
    ("switch", (0, 6.25), 2.5, True),
    ("switch", (1, 1.5), 3.0, True),
    ("switch", (2, -4.0), 4.0, True),
    ("switch", (3, 2.75), 3.0, True),
    ("switch", (7, 0.5), 0.5, True),
    ("exported", (-2.0,), -8.0, True),
    ("by_pointer", (4.0,), 10.0, True),
    ("ordered", (1.0, 2.0), 1, True),
    ("ordered", (NAN, 2.0), 0, True),
    ("call_twice", (14,), 42, True),
    ("sum_to", (10,), 55, True),
    ("sum_to", (0,), 0, True),
    ("magic", (), 0x009BE8D9, True),
    ("offset", (7,), 0x009BC0D9 + 7, True),
    ("table_word", (), 0x009BEED9, True),
    ("table_word2", (), 0x009BEBD9, True),
    # more
    ("direct", (-1.5, 2.0), -2.0, False),
    ("apply", (2, 3.0), 9.0, False),
    ("apply", (-1, 4.0), -4.0, False),            # -1 & 1 is 1: negate
    ("switch", (3, 2.5), 2.0, False),             # rounds to even
    ("switch", (-1, 0.5), 0.5, False),            # above 3 unsigned: x itself
    ("switch", (0, -1.0), NAN, False),
    ("exported", (1.5,), 3.375, False),
    ("by_pointer", (-0.4,), -1.0, False),
    ("ordered", (2.0, NAN), 0, False),
    ("ordered", (-0.0, 0.0), 1, False),
    ("call_twice", (-5,), -15, False),
    ("offset", (-0x009BC0D9,), 0, False),
    ("sum_to", (1,), 1, False),
    ("sum_to", (100,), 5050, False),
    ("unreached", (1.0,), 1.0 + math.pi, False),
]

# Routines whose false 9B bytes --unchecked replaces, and what shows it.
BROKEN_BY_PLAIN_RULE = ("ordered", "call_twice", "sum_to", "magic", "offset", "table_word", "table_word2")


if __name__ == "__main__":
    sys.exit(harness.run_modes_main(X87MIXED, CASES, BROKEN_BY_PLAIN_RULE))
