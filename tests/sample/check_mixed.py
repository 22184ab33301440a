#!/usr/bin/python3
"""End-to-end check of the FWAIT removal check on the second sample program,
x87mixed.exe (sample/x87mixed_routines.asm).

The true set comes from the program itself, not from tarvix:
  * i686-w64-mingw32-nm gives the sample's ranges: reached code, unreached
    code and data inside .text, and the labels of the planted 9B bytes;
  * i686-w64-mingw32-objdump disassembles the two code ranges linearly (they
    hold only instructions as written), which says which 9B bytes there are
    FWAITs after an x87 instruction: the real ones;
  * the plain rule (a 9B byte right after bytes that decode as an x87
    instruction ending at it, nearest start first, replacements acting at
    once) is computed here from the x87 opcode map, independently of tarvix;
    every candidate of that rule in the three ranges that is no real FWAIT
    is a false one;
  * python3-pefile confirms what the sample is meant to hold: base
    relocations over the planted pointer and over the absolute operand, and
    the export.

tarvix-cli runs over the whole file (--start 0 --length 0) three times:
  default     removes every reached real FWAIT and no false one;
  --strict    the same, and keeps the FWAIT in the unreached routine;
  --unchecked removes exactly the bytes the plain rule removes, in the whole
              file.
Every change must be 9B -> 90. In the checked modes every candidate of the
plain rule that stays gives a "Kept FWAIT at $XXXXXXXX after ...: ..." line,
and their number closes the log ("Kept M candidates that are not FWAITs.").

usage: check_mixed.py --cli TARVIX_CLI --exe X87MIXED_EXE --objdump OBJDUMP --nm NM
"""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_sample as common  # noqa: E402  (objdump and nm helpers of the first sample)

try:
    import pefile
except ImportError:
    print("FAIL: the Python module pefile is missing; install it with: apt-get install python3-pefile")
    sys.exit(1)

FWAIT = 0x9B
NOP = 0x90

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


# ------------------------------------------------- the plain rule, from the map

ARITH = ("FADD", "FMUL", "FCOM", "FCOMP", "FSUB", "FSUBR", "FDIV", "FDIVR")
IARITH = tuple("FI" + m[1:] for m in ARITH)

# Memory forms (ModR/M below C0) by escape byte and reg field; None: none.
MEMORY = {
    0xD8: ARITH,
    0xD9: ("FLD", None, "FST", "FSTP", "FLDENV", "FLDCW", "FSTENV", "FSTCW"),
    0xDA: IARITH,
    0xDB: ("FILD", None, "FIST", "FISTP", None, "FLD", None, "FSTP"),
    0xDC: ARITH,
    0xDD: ("FLD", None, "FST", "FSTP", "FRSTOR", None, "FSAVE", "FSTSW"),
    0xDE: IARITH,
    0xDF: ("FILD", None, "FIST", "FISTP", "FBLD", "FILD", "FBSTP", "FISTP"),
}

# Register forms (ModR/M C0..FF) by escape byte and reg field: True for all
# eight values of the row, a set for the values that exist, None for none.
ALL = True
REGISTER = {
    0xD8: (ALL,) * 8,
    0xD9: (ALL, ALL, {0xD0}, None, {0xE0, 0xE1, 0xE4, 0xE5},
           {0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE}, ALL, ALL),
    0xDA: (ALL, ALL, ALL, ALL, None, {0xE9}, None, None),
    0xDB: (ALL, ALL, ALL, ALL, {0xE2, 0xE3}, ALL, ALL, None),
    0xDC: (ALL, ALL, None, None, ALL, ALL, ALL, ALL),
    0xDD: (ALL, None, ALL, ALL, ALL, ALL, None, None),
    0xDE: (ALL, ALL, None, {0xD9}, ALL, ALL, ALL, ALL),
    0xDF: (None, None, None, None, {0xE0}, ALL, ALL, None),
}


def operand_length(image, modrm_at):
    """Bytes after the ModR/M byte of a 32-bit memory operand: SIB and
    displacement (Intel SDM volume 2, tables 2-2 and 2-3)."""
    modrm = image[modrm_at]
    mod, rm = modrm >> 6, modrm & 7
    if rm != 4:
        return {0: 4 if rm == 5 else 0, 1: 1, 2: 4}[mod]
    base = image[modrm_at + 1] & 7
    return 1 + {0: 4 if base == 5 else 0, 1: 1, 2: 4}[mod]


def x87_length(image, j):
    """Length of the x87 instruction at j, or None."""
    escape, modrm = image[j], image[j + 1]
    if not 0xD8 <= escape <= 0xDF:
        return None
    reg = modrm >> 3 & 7
    if modrm >= 0xC0:
        row = REGISTER[escape][reg]
        return 2 if row is ALL or (row is not None and modrm in row) else None
    if MEMORY[escape][reg] is None:
        return None
    return 2 + operand_length(image, j + 1)


def plain_candidates(original, replaced=None):
    """Offsets the plain rule finds over the whole file (positions 1 to the
    last byte), in order. A found 9B becomes 90 at once when `replaced` is
    None (the plain rule) or holds its offset (what a checked run did)."""
    image = bytearray(original)
    found = []
    position = image.find(FWAIT, 1)
    while position >= 0:
        for j in range(position - 2, max(position - 8, -1), -1):
            if x87_length(image, j) == position - j:
                found.append(position)
                if replaced is None or position in replaced:
                    image[position] = NOP
                break
        position = image.find(FWAIT, position + 1)
    return found


# Bytes and the offsets the plain rule finds in them: the rule's own corner
# cases, checked before the rule is trusted as the reference.
PLAIN_RULE_CASES = [
    ("D9 C0 9B", [2]),                 # FLD ST(0),ST(0)
    ("DD 5D F8 9B", [3]),              # FSTP [EBP-8]
    ("DC 4E 08 9B", [3]),              # FMUL [ESI+8]
    ("D9 C0 9B 9B", [2]),              # the second 9B follows no x87 instruction
    ("8B C0 9B", []),                  # MOV EAX,EAX
    ("9B D9", []),                     # never at offset 0 or 1
    ("DD D8 0F 9B C0", [3]),           # D8 0F reads FMUL [EDI]
    ("DB E4 9B DF E1 9B D9 D8 9B", []),  # no such register forms
    ("DE D9 9B DA E9 9B", [2, 5]),     # FCOMPP, FUCOMPP
    ("D9 0C 24 9B D9 04 24 9B", [7]),  # D9 /1 has no memory form; FLD [ESP]
    ("DD 84 88 78 56 34 12 9B", [7]),  # SIB and disp32: 7 bytes
    ("DD 05 78 56 34 12 9B", [6]),     # disp32 alone
    ("DD 04 25 78 56 34 12 9B", [7]),  # SIB without base, disp32
]


def check_plain_rule():
    for text, want in PLAIN_RULE_CASES:
        got = plain_candidates(bytes.fromhex(text))
        if got != want:
            raise common.CheckFailed(f"the test's plain rule finds {got} in {text}, not {want}")


# ------------------------------------------------------------ the sample

def read_layout(nm, objdump, exe, image):
    symbols = {}
    for line in common.run([nm, exe]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2].startswith("_x87mix_"):
            symbols[parts[2]] = int(parts[0], 16)
    sections = common.read_sections(objdump, exe)
    for name in ("code", "unreached", "data"):
        for end in ("begin", "end"):
            if f"_x87mix_{name}_{end}" not in symbols:
                raise common.CheckFailed(f"symbol _x87mix_{name}_{end} not found by nm in {exe}")
    to_offset = lambda address: common.file_offset(sections, address)
    ranges = {name: (symbols[f"_x87mix_{name}_begin"], symbols[f"_x87mix_{name}_end"])
              for name in ("code", "unreached", "data")}
    return symbols, sections, to_offset, ranges


def real_fwaits(objdump, exe, begin, end, to_offset):
    """{file offset of an FWAIT after an x87 instruction: the instruction},
    and the address of each instruction, from a linear disassembly."""
    instructions = common.disassemble(objdump, exe, begin, end)
    real = {to_offset(a): before for a, before in common.fwaits_after_x87(instructions).items()}
    return real, instructions


def check_sample_layout(symbols, to_offset, image, instructions, real, false, pe):
    """The sample holds what it is meant to hold; a change of the toolchain
    or of the source that breaks a plant fails here, not later."""
    next_of = {a: b for a, b in zip([i[0] for i in instructions], instructions[1:])}
    for name, address in sorted(symbols.items()):
        if name.startswith("_x87mix_real_"):
            following = next_of.get(address)
            if following is None or following[2] != "fwait" or to_offset(following[0]) not in real:
                fail(f"sample: no FWAIT after the x87 instruction at {name}")
        elif name.startswith("_x87mix_false_"):
            offset = image.find(bytes([FWAIT]), to_offset(address))
            if offset not in false:
                fail(f"sample: the first 9B after {name} (file offset {offset:#x}) is no candidate "
                     "of the plain rule, or a real FWAIT")

    base = pe.OPTIONAL_HEADER.ImageBase
    relocated = set()
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            if entry.type == pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]:
                relocated.update(range(base + entry.rva, base + entry.rva + 4))
    for name in ("_x87mix_false_reloc", "_x87mix_false_data_reloc"):
        pointer = symbols[name] + 1
        if not set(range(pointer, pointer + 4)) <= relocated:
            fail(f"sample: no base relocation covers the pointer at {name} + 1")
    displacement = symbols["_x87mix_real_absolute"] + 2
    if not set(range(displacement, displacement + 4)) <= relocated:
        fail("sample: no base relocation covers the displacement of the FMUL at _x87mix_real_absolute")
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    exported = {base + s.address for s in exports.symbols} if exports else set()
    if symbols["_x87mix_exported"] not in exported:
        fail("sample: x87mix_exported is not exported")


# -------------------------------------------------------------------- runs

KEPT = re.compile(r"^Kept FWAIT at \$([0-9A-F]{8}) after (.+): (.+)$")
PART_OF = re.compile(r"^part of (.*) at \$([0-9A-F]{8})$")


def run_cli(cli, exe, out, flags):
    result = common.run([cli, *flags, "--start", "0", "--length", "0", exe, out], check=False)
    if result.returncode != 0:
        raise common.CheckFailed(f"tarvix-cli {' '.join(flags)} exit status {result.returncode}: {result.stderr}")
    with open(out, "rb") as f:
        return f.read(), result.stdout.splitlines()


def changes_of(label, original, patched, checksum_field):
    """The FWAITs a run removed. The linker gives the sample a valid PE checksum,
    so a run that removes any must store the new one, which pefile must find valid."""
    if len(patched) != len(original):
        fail(f"{label}: {len(patched)} bytes written for an input of {len(original)}")
        return set()
    changed = {i for i in range(len(original))
               if original[i] != patched[i] and i not in checksum_field}
    if changed and not pefile.PE(data=patched, fast_load=True).verify_checksum():
        fail(f"{label}: the output's PE checksum is not valid")
    for i in sorted(changed):
        if (original[i], patched[i]) != (FWAIT, NOP):
            fail(f"{label}: file offset {i:#x} changed {original[i]:02X} -> {patched[i]:02X}, not 9B -> 90")
    return changed


def run_modes(cli, exe, original, checksum_field):
    """{mode: (the FWAITs its run removed, its log)} for the default mode,
    --strict and --unchecked, each over the whole file."""
    results = {}
    with tempfile.TemporaryDirectory(prefix="tarvix-modes-") as tmp:
        for mode, flags in (("default", []), ("--strict", ["--strict"]), ("--unchecked", ["--unchecked"])):
            patched, log = run_cli(cli, exe, os.path.join(tmp, f"patched{mode.strip('-')}.exe"), flags)
            results[mode] = (changes_of(mode, original, patched, checksum_field), log)
    return results


def check_log(label, log, original, changed):
    """One "Found" line per removed FWAIT, one "Kept" line per candidate of
    the plain rule that stays (in offset order), and the two counts."""
    candidates = plain_candidates(original, changed)
    if not changed <= set(candidates):
        fail(f"{label}: changed {sorted(changed - set(candidates))}, which the plain rule does not find")
    found = [line for line in log if line.startswith("Found ")]
    if len(found) != len(changed):
        fail(f"{label}: {len(found)} 'Found' lines for {len(changed)} removed FWAITs")
    if f"Removed {len(changed)} FWAITs." not in log:
        fail(f"{label}: no 'Removed {len(changed)} FWAITs.' in the log")
    kept = [int(m.group(1), 16) for m in map(KEPT.match, log) if m]
    want = [offset for offset in candidates if offset not in changed]
    if kept != want:
        fail(f"{label}: 'Kept' lines for file offsets {[hex(k) for k in kept]}, "
             f"expected {[hex(w) for w in want]}")
    closing = f"Kept {len(want)} candidates that are not FWAITs."
    if want and closing not in log:
        fail(f"{label}: no '{closing}' in the log")
    if not want and any(line.startswith("Kept ") and line.endswith("candidates that are not FWAITs.")
                        for line in log):
        fail(f"{label}: a 'Kept ... candidates' line although every candidate was removed")
    return {int(m.group(1), 16): m.group(3) for m in map(KEPT.match, log) if m}


def check_unchecked_run(changed, log, plain):
    """--unchecked removes exactly the plain rule's candidates, and keeps none."""
    if changed != set(plain):
        fail(f"--unchecked: removed {len(changed)} bytes, the plain rule {len(plain)}; "
             f"only tarvix: {sorted(hex(o) for o in changed - set(plain))}, "
             f"only the rule: {sorted(hex(o) for o in set(plain) - changed)}")
    if any(KEPT.match(line) for line in log):
        fail("--unchecked: 'Kept' lines in the log")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    args = parser.parse_args()

    check_plain_rule()
    with open(args.exe, "rb") as f:
        original = f.read()
    pe = pefile.PE(data=original)
    checksum_at = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    checksum_field = range(checksum_at, checksum_at + 4)
    symbols, sections, to_offset, ranges = read_layout(args.nm, args.objdump, args.exe, original)

    reached, code = real_fwaits(args.objdump, args.exe, *ranges["code"], to_offset)
    unreached, dead = real_fwaits(args.objdump, args.exe, *ranges["unreached"], to_offset)
    plain = plain_candidates(original)
    in_ranges = {o for o in plain for name, (b, e) in ranges.items() if to_offset(b) <= o < to_offset(e - 1) + 1}
    name_of = {original.find(bytes([FWAIT]), to_offset(address)): name
               for name, address in symbols.items() if name.startswith("_x87mix_false_")}
    # The planted ones outside the three ranges (a pointer in .data) too.
    false = (in_ranges | set(name_of)) - set(reached) - set(unreached)
    check_sample_layout(symbols, to_offset, original, code + dead, {**reached, **unreached}, false, pe)
    if not reached or not unreached or not false:
        raise common.CheckFailed("the sample lacks reached or unreached FWAITs or false candidates")
    missing = (set(reached) | set(unreached)) - set(plain)
    if missing:
        fail(f"sample: the plain rule misses real FWAITs at {sorted(hex(m) for m in missing)}")
    print(f"sample: {len(reached)} reached FWAITs, {len(unreached)} unreached, {len(false)} false candidates "
          f"({', '.join(sorted(name_of.values()))}); the plain rule finds {len(plain)} in the whole file")

    owner_of = {}
    for address, code_bytes, text in code + dead:
        for k in range(len(code_bytes)):
            owner_of[to_offset(address) + k] = (to_offset(address), text)

    results = run_modes(args.cli, args.exe, original, checksum_field)

    for mode in ("default", "--strict"):
        changed, log = results[mode]
        for offset in sorted(set(reached) - changed):
            fail(f"{mode}: the reached FWAIT at file offset {offset:#x} after '{reached[offset][2]}' was kept")
        for offset in sorted(false & changed):
            fail(f"{mode}: the 9B at file offset {offset:#x} ({name_of.get(offset, 'no label')}) "
                 "is no FWAIT but was removed")
        reasons = check_log(mode, log, original, changed)
        for offset in sorted(false):
            reason = reasons.get(offset, "(no Kept line)")
            print(f"  {mode}: {offset:#x} {name_of.get(offset, '')}: {reason}")
            # A 9B inside another instruction of the reached code: the line
            # names that instruction and where it starts.
            part = PART_OF.match(reason)
            if part and offset in owner_of:
                start, text = owner_of[offset]
                if not part.group(1).strip() or int(part.group(2), 16) != start:
                    fail(f"{mode}: the 9B at file offset {offset:#x} is part of '{text}' at {start:#x}, "
                         f"but the log says '{reason}'")

    strict_changed = results["--strict"][0]
    for offset in sorted(set(unreached) & strict_changed):
        fail(f"--strict: removed the FWAIT at file offset {offset:#x} in code that nothing reaches")
    default_changed = results["default"][0]
    print(f"default: the FWAIT in unreached code was {'removed' if set(unreached) <= default_changed else 'kept'} "
          "(decided by local decoding)")

    check_unchecked_run(*results["--unchecked"], plain)

    for mode, (changed, _) in results.items():
        print(f"{mode}: removed {len(changed)} of the plain rule's {len(plain)} candidates")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(f"ok: default and --strict remove all {len(reached)} reached FWAITs and none of the {len(false)} "
          "false ones, --strict keeps the unreached one, --unchecked follows the plain rule")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except common.CheckFailed as error:
        print(f"FAIL: {error}")
        sys.exit(1)
