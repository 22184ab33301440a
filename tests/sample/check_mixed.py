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
and their numbers close the log, by kind with a count per reason ("Kept M
candidates that are not FWAITs: ...", "Kept K candidates that could not be
confirmed as FWAITs: ...").

usage: check_mixed.py --cli TARVIX_CLI --exe X87MIXED_EXE --objdump OBJDUMP --nm NM
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_sample as common  # noqa: E402  (objdump and nm helpers of the first sample)
import sample_modes as modes  # noqa: E402  (the plain rule, the runs and their logs)
from sample_modes import FWAIT, PART_OF, fail, pefile  # noqa: E402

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


def main():
    args = common.sample_arguments(__doc__)

    modes.check_plain_rule()
    with open(args.exe, "rb") as f:
        original = f.read()
    pe = pefile.PE(data=original)
    checksum_at = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    checksum_field = range(checksum_at, checksum_at + 4)
    symbols, sections, to_offset, ranges = read_layout(args.nm, args.objdump, args.exe, original)

    reached, code = real_fwaits(args.objdump, args.exe, *ranges["code"], to_offset)
    unreached, dead = real_fwaits(args.objdump, args.exe, *ranges["unreached"], to_offset)
    plain = modes.plain_candidates(original)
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

    results = modes.run_modes(args.cli, args.exe, original, checksum_field)

    for mode in ("default", "--strict"):
        changed, log = results[mode]
        for offset in sorted(set(reached) - changed):
            fail(f"{mode}: the reached FWAIT at file offset {offset:#x} after '{reached[offset][2]}' was kept")
        for offset in sorted(false & changed):
            fail(f"{mode}: the 9B at file offset {offset:#x} ({name_of.get(offset, 'no label')}) "
                 "is no FWAIT but was removed")
        reasons = modes.check_log(mode, log, original, changed)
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

    modes.check_unchecked_run(*results["--unchecked"], plain)

    for mode, (changed, _) in results.items():
        print(f"{mode}: removed {len(changed)} of the plain rule's {len(plain)} candidates")
    return common.outcome(f"default and --strict remove all {len(reached)} reached FWAITs and none of the {len(false)} "
          "false ones, --strict keeps the unreached one, --unchecked follows the plain rule")


if __name__ == "__main__":
    common.exit_with(main)
