"""What the checks of the later samples (check_mixed.py, check_fixed.py)
share: the plain rule, read from the x87 opcode map independently of tarvix,
and tarvix-cli's runs in each mode with their logs."""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_sample as common  # noqa: E402  (the runs and the failures)

pefile = common.pefile
FWAIT = common.FWAIT
NOP = common.NOP
fail = common.fail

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


KEPT_SUMMARY = re.compile(r"^Kept (\d+) candidates? that (are not FWAITs|is not an FWAIT|"
                          r"could not be confirmed as (?:FWAITs|an FWAIT)): (.+)\.$")


def kept_summary(label, log):
    """{kind: count} from the lines after "Removed N FWAITs." that sum up the
    kept candidates by kind, each with counts per reason adding up to it."""
    summed = {}
    for match in map(KEPT_SUMMARY.match, log):
        if not match:
            continue
        total, reasons = int(match.group(1)), match.group(3)
        kind = "could not be confirmed" if "confirmed" in match.group(2) else "are not FWAITs"
        counts = [int(part.split(" ", 1)[0]) for part in reasons.split(", ")]
        if sum(counts) != total:
            fail(f"{label}: '{match.group(0)}': the reasons count {sum(counts)}")
        if kind in summed:
            fail(f"{label}: two 'Kept ... {kind}' lines")
        summed[kind] = total
    return summed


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
    summed = kept_summary(label, log)
    if sum(summed.values()) != len(want):
        fail(f"{label}: the 'Kept N candidates ...' lines count {sum(summed.values())}, "
             f"not the {len(want)} 'Kept' lines")
    return {int(m.group(1), 16): m.group(3) for m in map(KEPT.match, log) if m}


def check_unchecked_run(changed, log, plain):
    """--unchecked removes exactly the plain rule's candidates, and keeps none."""
    if changed != set(plain):
        fail(f"--unchecked: removed {len(changed)} bytes, the plain rule {len(plain)}; "
             f"only tarvix: {sorted(hex(o) for o in changed - set(plain))}, "
             f"only the rule: {sorted(hex(o) for o in set(plain) - changed)}")
    if any(KEPT.match(line) for line in log):
        fail("--unchecked: 'Kept' lines in the log")
