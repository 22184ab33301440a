#!/usr/bin/python3
"""End-to-end check of tarvix-cli on the sample program x87demo.exe.

The expectations come from real tools, not from tarvix:
  * i686-w64-mingw32-nm gives the addresses of the sample's own x87 code
    (_x87demo_text_begin .. _x87demo_text_end), of its data and of the 9B
    bytes that must stay (_x87demo_keep_*);
  * i686-w64-mingw32-objdump -h maps those addresses to file offsets,
    objdump -d disassembles the range (the FWAITs that directly follow an x87
    instruction are the ones to remove) and objdump -x must still parse the
    patched files;
  * cmp -l lists the bytes that changed;
  * python3-pefile checks the PE checksum: the linker sets a valid one, so
    each run must log "Updated the PE checksum to $X." with the value pefile
    computes for the output, whose CheckSum field pefile must find valid.

tarvix-cli runs twice into a temporary folder:
  1. with --start/--length set to the sample's own routines. Its log is
     compared with the golden file: the CRT that mingw-w64 links in has x87
     code and stray 9B bytes of its own, which change with the toolchain's
     version, so a golden log of the whole file would not be stable.
  2. over the whole file (--start 0 --length 0): every change but the
     CheckSum field's is 9B -> 90 and, inside the sample's routines, the
     changes are the same.

Set TARVIX_REGOLD=1 to re-record the golden log (the other checks still run);
review the new file line by line before committing it.
"""

import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

pefile = tarvix_test.import_pefile()

TOOL_TIMEOUT = 60  # seconds, for each external command

FWAIT = 0x9B
NOP = 0x90


class CheckFailed(Exception):
    pass


failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(cmd, check=True):
    try:
        result = tarvix_test.run_cli(cmd[0], cmd[1:], timeout=TOOL_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise CheckFailed(f"timed out after {TOOL_TIMEOUT}s: {' '.join(cmd)}")
    if check and result.returncode != 0:
        raise CheckFailed(f"exit status {result.returncode}: {' '.join(cmd)}\n{result.stderr}")
    return result


# ---------------------------------------------------------------- symbols

def read_symbols(nm, exe):
    symbols = {}
    for line in run([nm, exe]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2].startswith("_x87demo_"):
            symbols[parts[2]] = (int(parts[0], 16), parts[1])
    for name in ("_x87demo_text_begin", "_x87demo_text_end"):
        if name not in symbols:
            raise CheckFailed(f"symbol {name} not found by nm in {exe}")
    return symbols


def read_sections(objdump, exe):
    sections = []
    pattern = re.compile(r"^\s*\d+\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s+[0-9a-f]{8}\s+([0-9a-f]{8})")
    for line in run([objdump, "-h", exe]).stdout.splitlines():
        m = pattern.match(line)
        if m:
            sections.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)))
    return sections


def file_offset(sections, address):
    for name, size, vma, offset in sections:
        if vma <= address < vma + size and offset != 0:
            return offset + (address - vma)
    raise CheckFailed(f"address {address:#x} lies in no section with file contents")


def section_at(sections, offset):
    for name, size, _, start in sections:
        if start != 0 and start <= offset < start + size:
            return name
    return "no section (headers, padding or symbol table)"


# ------------------------------------------------------------ disassembly

LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*(?:\t(.*))?$")


def disassemble(objdump, exe, begin, end):
    """Instructions in [begin, end) as (address, bytes, text) tuples.

    objdump shows an FWAIT before an x87 instruction as a prefix of it
    ("9b dc c8  fmul", "9b df e0  fstsw ax"); an FWAIT is an instruction of
    its own, so such leading 9B bytes are split off as separate "fwait"s."""
    out = run([objdump, "-d", "-M", "intel", "--insn-width=16",
               f"--start-address={begin:#x}", f"--stop-address={end:#x}", exe]).stdout
    instructions = []
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        address = int(m.group(1), 16)
        code = [int(b, 16) for b in m.group(2).split()]
        text = (m.group(3) or "").strip()
        if not text:
            raise CheckFailed(f"objdump split the instruction at {address:#x}: {line!r}")
        waits = 0
        while waits < len(code) - 1 and code[waits] == FWAIT:
            waits += 1
        for k in range(waits):
            instructions.append((address + k, [FWAIT], "fwait"))
        instructions.append((address + waits, code[waits:], text))
    if not instructions or instructions[0][0] != begin:
        raise CheckFailed(f"disassembly does not start at {begin:#x}")
    last = instructions[-1]
    if last[0] + len(last[1]) != end:
        raise CheckFailed(f"disassembly does not end at {end:#x}")
    return instructions


def mnemonic(text):
    return text.split()[0] if text else ""


def is_x87(instruction):
    name = mnemonic(instruction[2])
    return name.startswith("f") and name != "fwait"


def fwaits_after_x87(instructions):
    """Address of each FWAIT that directly follows an x87 instruction, mapped
    to that instruction."""
    found = {}
    for before, this in zip(instructions, instructions[1:]):
        if this[2] == "fwait" and is_x87(before):
            found[this[0]] = before
    return found


# ------------------------------------------- tarvix text against objdump

NO_WAIT = {"fnstsw": "fstsw", "fnstcw": "fstcw", "fnclex": "fclex", "fninit": "finit",
           "fnsave": "fsave", "fnstenv": "fstenv"}


def address_terms(text, register, number):
    """Registers (with scale) and the displacement of a memory operand."""
    registers = []
    displacement = 0
    for reg, scale, sign, value in re.findall(register + number, text):
        if reg:
            registers.append((reg.upper(), int(scale or 1)))
        else:
            magnitude = int(value, 16) if value.startswith("0x") else int(value)
            displacement += -magnitude if sign == "-" else magnitude
    return sorted(registers), displacement & 0xFFFFFFFF


def agrees_with_objdump(found_text, instruction):
    """Whether the text of a "Found" line names the instruction that objdump
    decoded: the same mnemonic (no-wait forms without their N), the same stack
    register, the same registers, scales and displacement in memory."""
    name, _, operand = found_text.partition(" ")
    theirs = mnemonic(instruction[2])
    theirs = NO_WAIT.get(theirs, theirs)
    if name.lower() != theirs:
        return False
    their_operand = instruction[2][len(mnemonic(instruction[2])):].strip()
    if operand.startswith("["):
        if "[" in their_operand:
            their_address = their_operand[their_operand.index("[") + 1:their_operand.rindex("]")]
        elif "ds:" in their_operand:
            their_address = their_operand.split("ds:", 1)[1]
        else:
            return False
        ours = address_terms(operand[1:-1], r"([A-Z]{3})(?:\*(\d))?|", r"(-?)(\d+)")
        theirs_terms = address_terms(their_address, r"([a-z]{3})(?:\*(\d))?|", r"([+-]?)(0x[0-9a-f]+)")
        return ours == theirs_terms
    if operand.startswith("ST(0),ST("):
        stack = [int(n or 0) for n in re.findall(r"st(?:\((\d)\))?", their_operand)]
        return bool(stack) and max(stack) == int(operand[len("ST(0),ST("):-1])
    return operand.lower() == their_operand.lower()


# ------------------------------------------------------------------ checks

def changed_bytes(cmp, original, patched):
    """cmp -l: {file offset: (old, new)}."""
    result = run([cmp, "-l", original, patched], check=False)
    if result.returncode not in (0, 1):
        raise CheckFailed(f"cmp failed: {result.stderr}")
    changes = {}
    for line in result.stdout.splitlines():
        position, old, new = line.split()
        changes[int(position) - 1] = (int(old, 8), int(new, 8))
    return changes


def check_only_fwaits_became_nops(label, original, patched, changes):
    if os.path.getsize(original) != os.path.getsize(patched):
        fail(f"{label}: size {os.path.getsize(patched)} differs from the input's {os.path.getsize(original)}")
    for offset, (old, new) in sorted(changes.items()):
        if (old, new) != (FWAIT, NOP):
            fail(f"{label}: byte at file offset {offset:#x} changed {old:02X} -> {new:02X}, not 9B -> 90")


def check_still_pe(label, objdump, original, patched):
    result = run([objdump, "-x", patched], check=False)
    if result.returncode != 0 or "file format pei-i386" not in result.stdout:
        fail(f"{label}: objdump -x does not parse the patched file as PE32: {result.stderr.strip()}")
        return
    headers = [run([objdump, "-h", path]).stdout.replace(path, "FILE") for path in (original, patched)]
    if headers[0] != headers[1]:
        fail(f"{label}: the section table differs from the input's")


# ---------------------------------------------------------------- checksum

CHECKSUM_LINE = re.compile(r"^Updated the PE checksum to \$([0-9A-F]{8})\.$")


def checksum_field(path):
    """File offsets of the CheckSum field, and whether pefile finds it valid."""
    pe = pefile.PE(path, fast_load=True)
    offset = pe.OPTIONAL_HEADER.get_file_offset() + 0x40
    valid = pe.OPTIONAL_HEADER.CheckSum != 0 and pe.verify_checksum()
    return set(range(offset, offset + 4)), valid


def check_checksum(label, patched, field, changes, log):
    """Takes the CheckSum bytes out of `changes`; the output's field must be
    valid and the log must name it. Answers the value pefile computes."""
    for offset in field:
        changes.pop(offset, None)
    pe = pefile.PE(patched, fast_load=True)
    want = pe.generate_checksum()
    if pe.OPTIONAL_HEADER.CheckSum != want:
        fail(f"{label}: the output's CheckSum is {pe.OPTIONAL_HEADER.CheckSum:#010x}, pefile computes {want:#010x}")
    logged = [int(m.group(1), 16) for m in map(CHECKSUM_LINE.match, log) if m]
    if logged != [want]:
        fail(f"{label}: checksum lines {logged}, expected one with {want:#010x}")
    return want


def expected_log(golden_text, values):
    return golden_text.format(**values).splitlines()


def regold_text(log_lines, values):
    """The log with the paths and the data addresses put back as fields."""
    text = "\n".join(log_lines) + "\n"
    text = text.replace("{", "{{").replace("}", "}}")
    text = text.replace(values["input"], "{input}").replace(values["output"], "{output}")
    text = text.replace("Updated the PE checksum to $%08X." % values["checksum"],
                        "Updated the PE checksum to ${checksum:08X}.")
    by_value = {str(v): k for k, v in values.items() if k.startswith("_x87demo_")}
    return re.sub(r"\[(-?\d+)\]", lambda m: "[{" + by_value[m.group(1)] + "}]"
                  if m.group(1) in by_value else m.group(0), text)


def sample_arguments(doc, golden=False):
    """The options of the samples' checks: the tools and the program; with
    `golden`, also cmp and the golden log of the first sample."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    if golden:
        parser.add_argument("--cmp", default="cmp")
        parser.add_argument("--golden", required=True)
    return parser.parse_args()


def outcome(ok_text):
    """The exit status after the checks: the count of the failed ones, or `ok_text`."""
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("ok: " + ok_text)
    return 0


def exit_with(main):
    """Runs a check's main(); a CheckFailed ends it with its message."""
    try:
        sys.exit(main())
    except CheckFailed as error:
        print(f"FAIL: {error}")
        sys.exit(1)


def main():
    args = sample_arguments(__doc__, golden=True)

    symbols = read_symbols(args.nm, args.exe)
    sections = read_sections(args.objdump, args.exe)
    begin = symbols["_x87demo_text_begin"][0]
    end = symbols["_x87demo_text_end"][0]
    begin_offset, end_offset = file_offset(sections, begin), file_offset(sections, end - 1) + 1
    to_offset = lambda address: begin_offset + (address - begin)
    print(f"sample routines: {begin:#x}..{end:#x}, file offsets {begin_offset:#x}..{end_offset:#x}")

    instructions = disassemble(args.objdump, args.exe, begin, end)
    expected = {to_offset(a): before for a, before in fwaits_after_x87(instructions).items()}
    if not expected:
        raise CheckFailed("objdump shows no FWAIT after an x87 instruction in the sample's routines")
    with open(args.exe, "rb") as f:
        image = f.read()
    keep = {}
    for name, (address, _) in symbols.items():
        if name.startswith("_x87demo_keep_"):
            offset = image.find(bytes([FWAIT]), to_offset(address), end_offset)
            if offset < 0:
                raise CheckFailed(f"no 9B byte after {name}")
            keep[offset] = name
    if not keep or set(keep) & set(expected):
        raise CheckFailed(f"the 9B bytes that must stay {sorted(keep)} are missing or overlap the expected ones")
    print(f"objdump: {len(expected)} FWAITs after x87 instructions, {len(keep)} 9B bytes that must stay")
    field, valid = checksum_field(args.exe)
    if not valid:
        raise CheckFailed(f"pefile finds the CheckSum of {args.exe} not valid; the sample build must set it")

    with tempfile.TemporaryDirectory(prefix="tarvix-sample-") as tmp:
        ranged = os.path.join(tmp, "x87demo-range.exe")
        whole = os.path.join(tmp, "x87demo-whole.exe")

        # Run 1: the sample's own routines only.
        start, length = begin_offset - 1, end_offset - begin_offset - 1
        result = run([args.cli, "--start", str(start), "--length", str(length), args.exe, ranged], check=False)
        if result.returncode != 0:
            raise CheckFailed(f"tarvix-cli (range) exit status {result.returncode}: {result.stderr}")
        log = result.stdout.splitlines()
        changes = changed_bytes(args.cmp, args.exe, ranged)
        checksum = check_checksum("range run", ranged, field, changes, log)
        check_only_fwaits_became_nops("range run", args.exe, ranged, changes)

        # (b) exactly the FWAITs that objdump shows after x87 instructions.
        for offset in sorted(set(expected) - set(changes)):
            before = expected[offset]
            fail(f"range run: FWAIT at file offset {offset:#x} after '{before[2]}' was not removed")
        for offset in sorted(set(changes) - set(expected)):
            fail(f"range run: 9B at file offset {offset:#x} was changed, but objdump shows no FWAIT "
                 f"after an x87 instruction there{' (' + keep[offset] + ')' if offset in keep else ''}")

        # (c) the log: each "Found" line names the instruction objdump shows
        # before its FWAIT, and the whole log equals the golden one.
        found = [line[len("Found "):] for line in log if line.startswith("Found ")]
        if len(found) != len(changes):
            fail(f"range run: {len(found)} 'Found' lines for {len(changes)} changed bytes")
        elif set(changes) == set(expected):
            # The lines come in the order of the offsets.
            for text, offset in zip(found, sorted(changes)):
                before = expected[offset]
                if not agrees_with_objdump(text, before):
                    fail(f"range run: 'Found {text}' for the FWAIT at file offset {offset:#x}, but objdump "
                         f"decodes '{before[2]}' ({' '.join(f'{b:02x}' for b in before[1])}) before it")

        values = {"input": args.exe, "output": ranged, "checksum": checksum}
        values.update({name: address for name, (address, kind) in symbols.items() if kind in "DdBbRr"})
        if os.environ.get("TARVIX_REGOLD") == "1":
            with open(args.golden, "w") as f:
                f.write(regold_text(log, values))
            print(f"re-recorded {args.golden}: review it line by line before committing")
        else:
            with open(args.golden) as f:
                want = expected_log(f.read(), values)
            if log != want:
                fail("range run: the log differs from the golden file " + args.golden)
                sys.stdout.writelines(l + "\n" for l in difflib.unified_diff(want, log, "golden", "actual", lineterm=""))

        # (d) still a PE file, with the same instruction boundaries.
        check_still_pe("range run", args.objdump, args.exe, ranged)
        patched = disassemble(args.objdump, ranged, begin, end)
        want = [(a, [NOP] if to_offset(a) in changes else code) for a, code, _ in instructions]
        if [(a, code) for a, code, _ in patched] != want:
            fail("range run: the patched routines do not disassemble as the input with NOPs for FWAITs")

        # Run 2: the whole file, named explicitly so that a change of the
        # default range does not change this run.
        result = run([args.cli, "--start", "0", "--length", "0", args.exe, whole], check=False)
        if result.returncode != 0:
            raise CheckFailed(f"tarvix-cli (whole file) exit status {result.returncode}: {result.stderr}")
        whole_changes = changed_bytes(args.cmp, args.exe, whole)
        check_checksum("whole-file run", whole, field, whole_changes, result.stdout.splitlines())
        check_only_fwaits_became_nops("whole-file run", args.exe, whole, whole_changes)
        inside = {o for o in whole_changes if begin_offset <= o < end_offset}
        if inside != set(changes):
            fail(f"whole-file run: inside the sample's routines it changed {sorted(inside)}, "
                 f"the range run {sorted(changes)}")
        if f"Removed {len(whole_changes)} FWAITs." not in result.stdout.splitlines():
            fail(f"whole-file run: no 'Removed {len(whole_changes)} FWAITs.' in the log")
        check_still_pe("whole-file run", args.objdump, args.exe, whole)
        print(f"whole-file run: {len(whole_changes)} FWAITs removed, "
              f"{len(whole_changes) - len(inside)} of them outside the sample's routines:")
        for offset in sorted(set(whole_changes) - inside):
            print(f"  file offset {offset:#x} in {section_at(sections, offset)}")

    return outcome(f"{len(changes)} FWAITs removed in the sample's routines, as objdump expects")


if __name__ == "__main__":
    exit_with(main)
