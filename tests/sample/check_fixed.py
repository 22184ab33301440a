#!/usr/bin/python3
"""End-to-end check of the FWAIT removal check on the third sample program,
x87fixed.exe (sample/x87fixed_routines.asm): linked at the fixed base
0x00400000 without base relocations, with strings, constants, tables, a
record, VMTs and stale padding inside its code section.

The truth comes from the program itself, not from tarvix:
  * i686-w64-mingw32-nm gives the sample's ranges (its whole part of the code
    section, and the VMT in .data) and its labels: each _x87fix_real_<how>_<n>
    stands on an x87 instruction that a real FWAIT follows (objdump must
    disassemble the two), reached <how>: direct, jump (table), vmt (only
    through the VMTs) or inline (only behind the inline string); each
    _x87fix_false_<what> on a data item whose first 9B is no FWAIT;
  * the plain rule (sample_modes.py's, independent of tarvix) finds the
    candidates in the ranges: every one must be a labelled real FWAIT or a
    labelled false one, so a change of the toolchain or of the source that
    adds or breaks a plant fails here;
  * python3-pefile confirms the fixed base, and that there are no base
    relocations.

tarvix-cli runs over the whole file (--start 0 --length 0) three times:
  default, --strict  remove no false 9B, and every real FWAIT reached
                     directly or through the jump table; which real FWAITs
                     each removes is printed; the default mode removes at
                     least 90% of those reached only through the VMTs;
  --unchecked        removes exactly what the plain rule removes.
Every change must be 9B -> 90, and the log must account for each candidate
("Found ..." or "Kept FWAIT at ...").

usage: check_fixed.py --cli TARVIX_CLI --exe X87FIXED_EXE --objdump OBJDUMP --nm NM
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_sample as common  # noqa: E402  (objdump and nm helpers)
import sample_modes as modes  # noqa: E402  (the plain rule, the runs and their logs)

pefile = common.pefile
fail = common.fail

PREFIX = "_x87fix_"
REAL = re.compile(r"^_x87fix_real_([a-z]+)_\d+$")
HOW = ("direct", "jump", "vmt", "inline")
VMT_SHARE = 0.90  # of the FWAITs reached only through the VMTs, removed by the default mode


def read_symbols(nm, exe):
    symbols = {}
    for line in common.run([nm, exe]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2].startswith(PREFIX):
            symbols[parts[2]] = int(parts[0], 16)
    for name in ("text_begin", "text_end", "data_vmt", "data_vmt_end"):
        if PREFIX + name not in symbols:
            raise common.CheckFailed(f"symbol {PREFIX}{name} not found by nm in {exe}")
    return symbols


def real_fwaits(objdump, exe, symbols, to_offset, image):
    """{file offset of a real FWAIT: (label, how)}; objdump must read the
    label's bytes as an x87 instruction, then an FWAIT."""
    real = {}
    for name, address in sorted(symbols.items()):
        match = REAL.match(name)
        if not match:
            continue
        if match.group(1) not in HOW:
            raise common.CheckFailed(f"{name}: reached in no known way ({', '.join(HOW)})")
        length = modes.x87_length(image, to_offset(address))
        if length is None:
            fail(f"sample: no x87 instruction at {name}")
            continue
        instructions = common.disassemble(objdump, exe, address, address + length + 1)
        if len(instructions) != 2 or not common.is_x87(instructions[0]) or instructions[1][2] != "fwait":
            fail(f"sample: objdump does not read an x87 instruction and an FWAIT at {name}: {instructions}")
            continue
        real[to_offset(address) + length] = (name, match.group(1))
    return real


def false_plants(symbols, to_offset, image):
    """{file offset of the first 9B at or after each _x87fix_false_* label: label}."""
    return {image.find(bytes([modes.FWAIT]), to_offset(address)): name
            for name, address in symbols.items() if name.startswith(PREFIX + "false_")}


def check_fixed_base(pe):
    if pe.OPTIONAL_HEADER.ImageBase != 0x00400000:
        fail(f"sample: ImageBase {pe.OPTIONAL_HEADER.ImageBase:#x}, not 0x00400000")
    if pe.OPTIONAL_HEADER.DllCharacteristics & 0x0040:
        fail("sample: DYNAMIC_BASE is set")
    reloc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if reloc.VirtualAddress or reloc.Size:
        fail("sample: the file has a base relocation directory")


def report_removed(mode, changed, real):
    """Prints which real FWAITs the run removed, by how they are reached;
    answers {how: (removed, all)}."""
    shares = {}
    for how in HOW:
        offsets = sorted(o for o, (_, h) in real.items() if h == how)
        removed = [o for o in offsets if o in changed]
        shares[how] = (len(removed), len(offsets))
        names = ", ".join(f"{real[o][0][len(PREFIX + 'real_'):]}{'' if o in changed else ' (kept)'}"
                          for o in offsets)
        print(f"  {mode}: {how:<6} {len(removed)} of {len(offsets)} removed: {names}")
    return shares


def main():
    args = common.sample_arguments(__doc__)

    modes.check_plain_rule()
    with open(args.exe, "rb") as f:
        original = f.read()
    pe = pefile.PE(data=original)
    check_fixed_base(pe)
    checksum_at = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    checksum_field = range(checksum_at, checksum_at + 4)
    symbols = read_symbols(args.nm, args.exe)
    sections = common.read_sections(args.objdump, args.exe)
    to_offset = lambda address: common.file_offset(sections, address)  # noqa: E731
    ranges = [(to_offset(symbols[PREFIX + b]), to_offset(symbols[PREFIX + e] - 1) + 1)
              for b, e in (("text_begin", "text_end"), ("data_vmt", "data_vmt_end"))]

    real = real_fwaits(args.objdump, args.exe, symbols, to_offset, original)
    plants = false_plants(symbols, to_offset, original)
    plain = modes.plain_candidates(original)
    in_ranges = {o for o in plain for begin, end in ranges if begin <= o < end}
    false = in_ranges - set(real)
    for offset in sorted(set(real) - set(plain)):
        fail(f"sample: the plain rule misses the real FWAIT after {real[offset][0]}")
    for offset, name in sorted(plants.items()):
        if offset not in false:
            fail(f"sample: the first 9B after {name} (file offset {offset:#x}) is no false candidate")
    for offset in sorted(false - set(plants)):
        fail(f"sample: the candidate at file offset {offset:#x} is neither a labelled FWAIT nor a labelled plant")
    if not real or not false:
        raise common.CheckFailed("the sample lacks real FWAITs or false candidates")
    print(f"sample: {len(real)} real FWAITs, {len(false)} false candidates "
          f"({', '.join(sorted(n[len(PREFIX + 'false_'):] for n in plants.values()))}); "
          f"the plain rule finds {len(plain)} in the whole file")

    results = modes.run_modes(args.cli, args.exe, original, checksum_field)

    for mode in ("default", "--strict"):
        changed, log = results[mode]
        modes.check_log(mode, log, original, changed)
        wrong = sorted(false & changed)
        for offset in wrong:
            fail(f"{mode}: the 9B at file offset {offset:#x} ({plants.get(offset, 'no label')}) "
                 "is no FWAIT but was removed")
        print(f"{mode}: {len(wrong)} of the {len(false)} false candidates removed")
        shares = report_removed(mode, changed, real)
        for how, way in (("direct", "by direct calls"), ("jump", "through the jump table")):
            removed, total = shares[how]
            if removed < total:
                fail(f"{mode}: kept {total - removed} of the {total} FWAITs reached {way}")
        if mode == "default":
            removed, total = shares["vmt"]
            if removed < VMT_SHARE * total:
                fail(f"default: removed {removed} of the {total} FWAITs reached only through the VMTs, "
                     f"fewer than {VMT_SHARE:.0%}")

    modes.check_unchecked_run(*results["--unchecked"], plain)

    return common.outcome(f"default and --strict remove none of the {len(false)} false candidates, "
          "--unchecked follows the plain rule")


if __name__ == "__main__":
    common.exit_with(main)
