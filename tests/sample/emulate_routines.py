#!/usr/bin/python3
"""Emulates the sample's x87 routines before and after tarvix-cli has patched
x87demo.exe, and checks that they compute the same.

Wine cannot run the 32-bit sample everywhere; this test runs its code under
Unicorn (Debian package python3-unicorn), which emulates the x87 FPU:

  1. tarvix-cli patches the whole file (--start 0 --length 0) into a
     temporary folder; at least one byte of the sample's routines must change.
  2. For the original and for the patched file, a fresh emulator maps the PE's
     headers and sections at ImageBase + RVA. Each of the 16 routines (address
     from the PE's COFF symbol table) is called, cdecl, with each argument set
     of the table below, under two initial control words: 0x037F (FNINIT, as
     the sample's mingw-w64 start-up code leaves it) and 0x027F (53-bit
     precision, as Windows starts a process). A small stub runs FNINIT and
     FLDCW and jumps to the routine; the routine returns to an address where
     the emulation stops. A run longer than MAX_INSTRUCTIONS fails.
  3. A run's outcome: the result (EAX, EDX:EAX, or the 10 bytes of ST(0)),
     the control word, the status word without the condition codes C0-C3,
     the tag word, EAX, ECX and EDX, and whether ESP and the callee-saved
     registers came back. Every outcome must be the same for both files, and
     every byte that tarvix changed in the routines must have been executed.
  4. The harness checks itself: on the original, the results equal what
     x87demo.c expects for its own argument sets (and Python's math for the
     others, where the x87 result is known), the FPU stack holds one value
     after a double routine and none after an integer one, ST(0) read from
     the registers equals what FSTP TBYTE stores; and the original with one
     instruction byte changed (MUTANT) must give other outcomes.

What this cannot see: with every exception masked, an FWAIT does nothing, and
Unicorn does not raise an unmasked x87 exception at an FWAIT either, so a 9B
removed where it should stay goes unnoticed here (check_sample.py checks which
bytes change). Unicorn sets few of the status word's exception flags (not PE,
not IE for an out-of-range FISTP), so the status word shows little more than
TOP.

usage: emulate_routines.py TARVIX_CLI SAMPLE_EXE
Exit status: 0 success, 1 a difference or a failure, 2 wrong usage.
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

try:
    from unicorn import Uc, UcError, UC_ARCH_X86, UC_MODE_32, UC_HOOK_CODE
    from unicorn import x86_const as X
except ImportError:
    print("FAIL: the Python module unicorn is missing; install it with: apt-get install python3-unicorn")
    sys.exit(1)

TOOL_TIMEOUT = 60          # seconds, for tarvix-cli
MAX_INSTRUCTIONS = 100000  # per call; the longest needs under 40

STACK_BASE, STACK_SIZE = 0x00100000, 0x10000
STACK_TOP = STACK_BASE + STACK_SIZE - 0x100
DATA_BASE, DATA_SIZE = 0x00200000, 0x1000      # the arrays that pointer arguments point at
HARNESS_BASE = 0x00300000                        # stubs, return address, scratch
STUB = HARNESS_BASE                              # one per routine, 16 bytes apart
RETURN = HARNESS_BASE + 0x100
AFTER_STORE = RETURN + 6
CW_SLOT = HARNESS_BASE + 0x200
ST0_SLOT = HARNESS_BASE + 0x210

INITIAL_CONTROL_WORDS = (0x037F, 0x027F)
CW_MASK = 0x1F3F   # masks, precision, rounding, infinity control (not the reserved bits)
SW_MASK = 0xB8FF   # all but C0, C1, C2, C3: undefined after most last instructions
SENTINELS = {X.UC_X86_REG_EAX: 0xA5A5A5A5, X.UC_X86_REG_EBX: 0xB0B0B0B0, X.UC_X86_REG_ECX: 0xC1C1C1C1,
             X.UC_X86_REG_EDX: 0xD2D2D2D2, X.UC_X86_REG_ESI: 0x51515151, X.UC_X86_REG_EDI: 0xD1D1D1D1,
             X.UC_X86_REG_EBP: 0xEBEBEBEB}
CALLEE_SAVED = (X.UC_X86_REG_EBX, X.UC_X86_REG_ESI, X.UC_X86_REG_EDI, X.UC_X86_REG_EBP)


class Failed(Exception):
    pass


# ------------------------------------------------------------ the routines

# name: (argument kinds, result kind). d double, i int, q long long,
# ints/floats/doubles a pointer to such an array.
ROUTINES = {
    "hypot": ("dd", "d"), "circle_area": ("d", "d"), "exp": ("d", "d"), "trunc": ("d", "i"),
    "compare": ("dd", "i"), "max": ("dd", "d"), "less": ("dd", "i"),
    "sum_ints": (("ints", "i"), "d"), "sum_floats": (("floats", "i"), "d"),
    "poly": (("doubles", "i", "d"), "d"), "average3": ("iii", "d"), "half_int64": ("q", "q"),
    "atan2_deg": ("dd", "d"), "fmod": ("dd", "d"), "sin_plus_cos": ("d", "d"), "neg_abs": ("d", "d"),
}

NAN, INF = float("nan"), float("inf")
PI = math.pi
INTS = [7, -2, 40, 1000, -5]
FLOATS = [0.5, 1.25, -3.0, 8.0]
COEFFS = [1.0, -2.0, 0.5, 3.0]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def horner(c, x):
    r = 0.0
    for a in reversed(c):
        r = r * x + a
    return r


def fistp32(x):
    """FISTP DWORD of an out-of-range value stores the integer indefinite."""
    return x if -2**31 <= x < 2**31 else -2**31


# (routine, arguments, expected result or None, from x87demo.c). None: the
# value is only compared between the original and the patched file.
CASES = [
    # x87demo.c
    ("hypot", (3.0, 4.0), 5.0, True),
    ("hypot", (1.5, -2.0), 2.5, True),
    ("circle_area", (2.0,), 4.0 * PI, True),
    ("exp", (1.0,), math.exp(1.0), True),
    ("exp", (-3.5,), math.exp(-3.5), True),
    ("trunc", (7.9,), 7, True),
    ("trunc", (-7.9,), -7, True),
    ("compare", (1.0, 2.0), -1, True),
    ("compare", (2.0, 2.0), 0, True),
    ("compare", (3.0, 2.0), 1, True),
    ("max", (-1.0, 4.5), 4.5, True),
    ("max", (9.0, 4.5), 9.0, True),
    ("less", (1.0, 2.0), 1, True),
    ("less", (2.0, 1.0), 0, True),
    ("sum_ints", (INTS, 5), 1040.0, True),
    ("sum_floats", (FLOATS, 4), 6.75, True),
    ("poly", (COEFFS, 4, 2.0), 1.0 - 4.0 + 2.0 + 24.0, True),
    ("average3", (1, 2, 6), 3.0, True),
    ("average3", (1, 1, 2), 4.0 / 3.0, True),
    ("half_int64", (1099511627782,), 549755813891, True),
    ("half_int64", (7,), 4, True),
    ("atan2_deg", (1.0, 1.0), 45.0, True),
    ("atan2_deg", (1.0, -1.0), 135.0, True),
    ("fmod", (1e6 + 0.25, 3.0), 1.25, True),
    ("fmod", (-7.5, 2.0), -1.5, True),
    ("sin_plus_cos", (0.5,), math.sin(0.5) + math.cos(0.5), True),
    ("neg_abs", (-2.25,), -2.25, True),
    ("neg_abs", (6.0,), -6.0, True),
    # more: negative, zero, large, fractional, special values
    ("hypot", (0.0, 0.0), 0.0, False),
    ("hypot", (-5.0, 12.0), 13.0, False),
    ("hypot", (0.1, 0.2), math.hypot(0.1, 0.2), False),
    ("hypot", (1e200, 1e200), math.hypot(1e200, 1e200), False),  # a*a overflows a double, not the x87
    ("circle_area", (-3.0,), 9.0 * PI, False),
    ("circle_area", (0.0,), 0.0, False),
    ("circle_area", (1e-3,), PI * 1e-6, False),
    ("exp", (0.0,), 1.0, False),
    ("exp", (10.25,), math.exp(10.25), False),
    ("exp", (-700.0,), math.exp(-700.0), False),
    ("trunc", (0.0,), 0, False),
    ("trunc", (-0.5,), 0, False),
    ("trunc", (2147483647.9,), 2147483647, False),
    ("trunc", (-2147483648.9,), -2147483648, False),
    ("trunc", (3e9,), fistp32(3000000000), False),      # out of range: integer indefinite, IE
    ("compare", (-0.0, 0.0), 0, False),
    ("compare", (-1e300, 1e300), -1, False),
    ("compare", (NAN, 1.0), 0, False),                   # unordered
    ("max", (0.0, -0.0), -0.0, False),                   # equal: b
    ("max", (-3.0, -7.0), -3.0, False),
    ("max", (-INF, 1e-300), 1e-300, False),
    ("less", (2.0, 2.0), 0, False),
    ("less", (-0.0, 0.0), 0, False),
    ("less", (NAN, 1.0), 1, False),                      # unordered
    ("sum_ints", ([], 0), 0.0, False),
    ("sum_ints", ([5], -1), 0.0, False),
    ("sum_ints", ([2**31 - 1, 2**31 - 1, -2**31], 3), float(2**31 - 2), False),  # no int overflow
    ("sum_floats", ([0.1], 1), f32(0.1), False),
    ("sum_floats", ([1e30, -1e30, 1.5], 3), 0.0, False),  # summed from the end: 1.5 is lost
    ("sum_floats", ([], 0), 0.0, False),
    ("poly", (COEFFS, 4, -1.5), horner(COEFFS, -1.5), False),
    ("poly", (COEFFS, 0, 5.0), 0.0, False),
    ("poly", ([2.5], 1, 1e10), 2.5, False),
    ("poly", (COEFFS, 4, 0.1), horner(COEFFS, 0.1), False),
    ("average3", (-1, -2, -6), -3.0, False),
    ("average3", (0, 0, 0), 0.0, False),
    ("average3", (2**31 - 1, 2**31 - 1, 2**31 - 1), float(2**31 - 1), False),
    ("half_int64", (5,), 2, False),                      # 2.5 rounds to even
    ("half_int64", (-7,), -4, False),
    ("half_int64", (-5,), -2, False),
    ("half_int64", (0,), 0, False),
    ("half_int64", (-2**62,), -2**61, False),
    ("half_int64", (2**63 - 1,), 2**62, False),
    ("atan2_deg", (0.0, -1.0), 180.0, False),
    ("atan2_deg", (-0.0, -1.0), -180.0, False),
    ("atan2_deg", (-1.0, 0.0), -90.0, False),
    ("atan2_deg", (0.0, 0.0), 0.0, False),
    ("atan2_deg", (0.5, 2.0), math.degrees(math.atan2(0.5, 2.0)), False),
    ("fmod", (7.0, -2.0), 1.0, False),
    ("fmod", (0.0, 3.0), 0.0, False),
    ("fmod", (1e300, 3.0), math.fmod(1e300, 3.0), False),  # FPREM loops
    ("fmod", (5.0, 0.0), NAN, False),                    # invalid: the default NaN
    ("sin_plus_cos", (0.0,), 1.0, False),
    ("sin_plus_cos", (-2.0,), math.sin(-2.0) + math.cos(-2.0), False),
    ("sin_plus_cos", (1e6,), math.sin(1e6) + math.cos(1e6), False),
    ("neg_abs", (0.0,), -0.0, False),
    ("neg_abs", (-INF,), -INF, False),
    ("neg_abs", (NAN,), NAN, False),
]


# ------------------------------------------------------------------ the PE

def parse_pe(image):
    """ImageBase, SizeOfImage, SizeOfHeaders, sections and the addresses of
    the _x87_* and _x87demo_* symbols, from the COFF symbol table."""
    if image[:2] != b"MZ":
        raise Failed("not an MZ file")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise Failed("no PE signature")
    machine, nsections, _, symtab, nsymbols, opt_size, _ = struct.unpack_from("<HHIIIHH", image, pe + 4)
    opt = pe + 24
    if machine != 0x14C or struct.unpack_from("<H", image, opt)[0] != 0x10B:
        raise Failed("not a PE32 file for i386")
    image_base = struct.unpack_from("<I", image, opt + 28)[0]
    size_of_image, size_of_headers = struct.unpack_from("<II", image, opt + 56)
    sections = []
    for i in range(nsections):
        name, vsize, rva, raw_size, raw_ptr = struct.unpack_from("<8sIIII", image, opt + opt_size + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), rva, vsize, raw_size, raw_ptr))
    if symtab == 0 or nsymbols == 0:
        raise Failed("the sample has no COFF symbol table (was it stripped?)")
    strings = symtab + 18 * nsymbols
    symbols = {}
    i = 0
    while i < nsymbols:
        raw_name, value, section, _, _, naux = struct.unpack_from("<8sIhHBB", image, symtab + 18 * i)
        if raw_name[:4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", raw_name, 4)[0]
            name = image[start:image.index(b"\0", start)].decode()
        else:
            name = raw_name.rstrip(b"\0").decode()
        if name.startswith("_x87") and 0 < section <= len(sections):
            symbols[name] = image_base + sections[section - 1][1] + value
        i += 1 + naux
    return image_base, size_of_image, size_of_headers, sections, symbols


class Sample:
    """What the harness needs to know of a sample program: its routines, the
    prefix of their symbols, the symbols around the code it watches, and the
    C file whose expected values the cases marked as such repeat."""

    def __init__(self, routines, prefix, text, main_source):
        self.routines, self.prefix, self.text, self.main_source = routines, prefix, text, main_source


X87DEMO = Sample(ROUTINES, "_x87_", ("_x87demo_text_begin", "_x87demo_text_end"), "x87demo.c")


def routine_addresses(symbols, sample):
    missing = [n for n in sample.routines if sample.prefix + n not in symbols]
    for name in sample.text:
        if name not in symbols:
            missing.append(name)
    if missing:
        raise Failed("symbols not found in the sample: " + ", ".join(missing))
    return {n: symbols[sample.prefix + n] for n in sample.routines}


# ---------------------------------------------------------------- x87 values

def st_bytes(mantissa, sign_exponent):
    return struct.pack("<QH", mantissa, sign_exponent)


def float80_value(raw):
    """The 80-bit value as a Python float (NaN, infinities and zeros kept)."""
    mantissa, se = struct.unpack("<QH", raw)
    sign = -1.0 if se & 0x8000 else 1.0
    exponent = se & 0x7FFF
    if exponent == 0x7FFF:
        return NAN if mantissa << 1 & (2**64 - 1) else sign * INF
    if exponent == 0 and mantissa == 0:
        return sign * 0.0
    value = Fraction(mantissa) * Fraction(2) ** ((exponent or 1) - 16383 - 63)
    try:
        return sign * float(value)
    except OverflowError:
        return sign * INF


def close(got, want):
    if isinstance(want, int):
        return got == want
    if math.isnan(want):
        return math.isnan(got)
    if want == 0 or math.isinf(want):
        return got == want and math.copysign(1, got) == math.copysign(1, want)
    return abs(got - want) <= 1e-12 * max(abs(want), 1.0)   # x87demo.c's tolerance


# ----------------------------------------------------------------- emulation

class Emulator:
    """One fresh Unicorn instance per file, so that no translated code of one
    file can be reused for the other."""

    def __init__(self, image, label, sample=X87DEMO):
        self.label = label
        self.routines = sample.routines
        self.main_source = sample.main_source
        base, size_of_image, size_of_headers, sections, symbols = parse_pe(image)
        self.addresses = routine_addresses(symbols, sample)
        self.text = (symbols[sample.text[0]], symbols[sample.text[1]])
        self.memory = bytearray(size_of_image)
        self.memory[:size_of_headers] = image[:size_of_headers]
        for name, rva, vsize, raw_size, raw_ptr in sections:
            data = image[raw_ptr:raw_ptr + min(vsize, raw_size)]
            if rva + len(data) > size_of_image:
                raise Failed(f"{label}: section {name} lies beyond SizeOfImage")
            self.memory[rva:rva + len(data)] = data
        self.base = base
        self.uc = Uc(UC_ARCH_X86, UC_MODE_32)
        self.uc.mem_map(base, (size_of_image + 0xFFF) & ~0xFFF)
        self.uc.mem_map(STACK_BASE, STACK_SIZE)
        self.uc.mem_map(DATA_BASE, DATA_SIZE)
        self.uc.mem_map(HARNESS_BASE, 0x1000)
        # The harness code is written once: Unicorn keeps translated code
        # after a memory write, so code rewritten between runs may run stale.
        self.stubs = {}
        for i, (routine, address) in enumerate(self.addresses.items()):
            stub = STUB + 16 * i
            self.stubs[routine] = stub
            self.uc.mem_write(stub, b"\xDB\xE3"                                   # fninit
                              + b"\xD9\x2D" + struct.pack("<I", CW_SLOT)            # fldcw [CW_SLOT]
                              + b"\xE9" + struct.pack("<i", address - (stub + 13)))  # jmp routine
        self.uc.mem_write(RETURN, b"\xDB\x3D" + struct.pack("<I", ST0_SLOT))      # fstp tbyte [ST0_SLOT]
        self.uc.mem_write(base, bytes(self.memory))
        self.executed = set()
        self.uc.hook_add(UC_HOOK_CODE, lambda uc, address, size, _: self.executed.add(address),
                         begin=self.text[0], end=self.text[1] - 1)

    def call(self, routine, args, control_word):
        uc = self.uc
        kinds, result_kind = self.routines[routine]
        # Fresh memory and registers for every call.
        uc.mem_write(self.base, bytes(self.memory))   # the same bytes: no stale code
        uc.mem_write(STACK_BASE, bytes(STACK_SIZE))
        uc.mem_write(DATA_BASE, bytes(DATA_SIZE))
        uc.mem_write(CW_SLOT, struct.pack("<H", control_word))

        frame = b""
        data = DATA_BASE
        for kind, value in zip(kinds, args):
            if kind == "d":
                frame += struct.pack("<d", value)
            elif kind == "i":
                frame += struct.pack("<i", value)
            elif kind == "q":
                frame += struct.pack("<q", value)
            else:
                fmt = {"ints": "<i", "floats": "<f", "doubles": "<d"}[kind]
                array = b"".join(struct.pack(fmt, v) for v in value)
                uc.mem_write(data, array)
                frame += struct.pack("<I", data)
                data += (len(array) + 15) & ~15
        esp = STACK_TOP - len(frame) - 4
        uc.mem_write(esp, struct.pack("<I", RETURN) + frame)
        for reg, value in SENTINELS.items():
            uc.reg_write(reg, value)
        uc.reg_write(X.UC_X86_REG_ESP, esp)
        uc.reg_write(X.UC_X86_REG_EFLAGS, 0x202)

        try:
            uc.emu_start(self.stubs[routine], RETURN, count=MAX_INSTRUCTIONS)
        except UcError as e:
            return {"fault": f"{e} at EIP {uc.reg_read(X.UC_X86_REG_EIP):#x}"}
        eip = uc.reg_read(X.UC_X86_REG_EIP)
        if eip != RETURN:
            return {"fault": f"did not return within {MAX_INSTRUCTIONS} instructions (EIP {eip:#x})"}

        sw = uc.reg_read(X.UC_X86_REG_FPSW)
        top = sw >> 11 & 7
        outcome = {
            "cw": uc.reg_read(X.UC_X86_REG_FPCW) & CW_MASK,
            "sw": sw & SW_MASK,
            "tag": uc.reg_read(X.UC_X86_REG_FPTAG),
            "esp": uc.reg_read(X.UC_X86_REG_ESP) - (esp + 4),
            "saved": all(uc.reg_read(r) == SENTINELS[r] for r in CALLEE_SAVED),
        }
        eax, edx = uc.reg_read(X.UC_X86_REG_EAX), uc.reg_read(X.UC_X86_REG_EDX)
        # The scratch registers too, whatever the result kind: a changed
        # immediate or address shows there.
        outcome["eax, ecx, edx"] = (eax, uc.reg_read(X.UC_X86_REG_ECX), edx)
        if result_kind == "i":
            outcome["result"] = struct.unpack("<i", struct.pack("<I", eax))[0]
        elif result_kind == "q":
            outcome["result"] = struct.unpack("<q", struct.pack("<II", eax, edx))[0]
        else:
            st0 = st_bytes(*uc.reg_read(X.UC_X86_REG_FP0 + top))
            outcome["st0"] = st0.hex()
            outcome["result"] = float80_value(st0)
            # Self-check of the register reading: FSTP TBYTE stores ST(0).
            try:
                uc.emu_start(RETURN, AFTER_STORE, count=1)
            except UcError as e:
                return {"fault": f"FSTP TBYTE after the return: {e}"}
            stored = bytes(uc.mem_read(ST0_SLOT, 10))
            if stored != st0:
                raise Failed(f"{self.label}: {routine}{args}: ST(0) read from FP{top} is {st0.hex()}, "
                             f"but FSTP TBYTE stores {stored.hex()}")
        return outcome


def show(value):
    if isinstance(value, list):
        return "[" + ",".join(show(v) for v in value) + "]"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def harness_errors(result_kind, outcome, want):
    """What is wrong with an outcome of the original file."""
    errors = []
    if "fault" in outcome:
        return [outcome["fault"]]
    if outcome["esp"] != 0:
        errors.append(f"ESP off by {outcome['esp']} after the return")
    if not outcome["saved"]:
        errors.append("a callee-saved register (EBX, ESI, EDI, EBP) changed")
    depth = (8 - (outcome["sw"] >> 11 & 7)) & 7
    if depth != (1 if result_kind == "d" else 0):
        errors.append(f"{depth} values left on the FPU stack")
    if want is not None and not close(outcome["result"], want):
        errors.append(f"result {show(outcome['result'])}, expected {show(want)}")
    return errors


def differences(a, b):
    if "fault" in a or "fault" in b:
        return f"{a.get('fault', 'returned')} -> {b.get('fault', 'returned')}"
    return "; ".join(f"{k}: {a[k]!r} -> {b[k]!r}" for k in sorted(a) if a[k] != b[k])


def run_cases(emulators, cases, want_table):
    """Calls every case in both files; returns the problems found."""
    problems = []
    source = emulators[0].main_source
    if want_table:
        print(f"{'routine':<13} {'arguments':<38} result (CW 037F)")
    for routine, args, want, from_demo in cases:
        shown = None
        for cw in INITIAL_CONTROL_WORDS:
            original, patched = (emu.call(routine, args, cw) for emu in emulators)
            where = f"{routine}({', '.join(show(a) for a in args)}) with CW {cw:04X}"
            for error in harness_errors(emulators[0].routines[routine][1], original, want):
                problems.append(f"{where}, original file: {error}"
                                + (f" (the value {source} expects)" if from_demo and "expected" in error else ""))
            if original != patched:
                problems.append(f"{where}: the {emulators[1].label} file differs; " + differences(original, patched))
            if shown is None:
                shown = original.get("fault") or show(original["result"])
        if want_table:
            print(f"{routine:<13} {', '.join(show(a) for a in args):<38} {shown:<24} {'(' + source + ')' if from_demo else ''}")
    return problems


def file_offset(sections, base, address):
    for _, rva, vsize, raw_size, raw_ptr in sections:
        if base + rva <= address < base + rva + min(vsize, raw_size):
            return raw_ptr + address - base - rva
    return None


# The harness must see a change that is not an FWAIT: the ModRM byte of
# hypot's first FMUL ST(0),ST(0) (DC C8), made FADD ST(0),ST(0) (DC C0).
MUTANT = ("_x87_hypot", 6, 0xC8, 0xC0)


def report(problems, ok_text):
    """Prints the problems, or `ok_text` when there is none; the exit status."""
    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        print(f"FAILED: {len(problems)} problem(s)")
        return 1
    print("ok: " + ok_text)
    return 0


def patch(cli, exe, out, flags=()):
    """`exe` patched whole by tarvix-cli with `flags` into `out`; its bytes."""
    command = " ".join(["tarvix-cli", *flags])
    try:
        result = tarvix_test.run_cli(cli, [*flags, "--start", "0", "--length", "0", exe, out],
                                     timeout=TOOL_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failed(f"{command} did not finish within {TOOL_TIMEOUT}s")
    if result.returncode != 0:
        raise Failed(f"{command} exit status {result.returncode}: {result.stderr.strip()}")
    if not os.path.exists(out):
        raise Failed(f"{command} exited with 0 but wrote no output file")
    with open(out, "rb") as f:
        return f.read()


def compare_modes(cli, exe, sample, cases, broken_by_plain_rule):
    """Patches `exe` in each mode and runs `cases` in the original and the
    patched files; answers the problems found."""
    with open(exe, "rb") as f:
        original = f.read()
    base, _, _, sections, symbols = parse_pe(original)
    begin, end = (symbols.get(name, 0) for name in sample.text)
    name = os.path.splitext(os.path.basename(exe))[0]

    with tempfile.TemporaryDirectory(prefix="tarvix-emulate-") as tmp:
        patched = {mode: patch(cli, exe, os.path.join(tmp, f"{name}{mode}.exe"), flags)
                   for mode, flags in (("default", []), ("strict", ["--strict"]), ("unchecked", ["--unchecked"]))}

    problems = []
    reference = Emulator(original, "original", sample)
    for mode in ("default", "strict"):
        image = patched[mode]
        if len(image) != len(original):
            raise Failed(f"{mode}: the patched file has {len(image)} bytes, the original {len(original)}")
        changed = {a for a in range(begin, end)
                   if original[file_offset(sections, base, a)] != image[file_offset(sections, base, a)]}
        if not changed:
            problems.append(f"{mode}: tarvix-cli changed no byte of the sample's code")
        print(f"{mode}: {len(changed)} bytes changed in the sample's code")
        emulator = Emulator(image, mode, sample)
        problems += run_cases((reference, emulator), cases, want_table=mode == "default")
        not_run = sorted(changed - emulator.executed)
        if not_run:
            problems.append(f"{mode}: bytes changed in the sample's code that no call executed: "
                            + ", ".join(f"{a:#x}" for a in not_run))

    plain = Emulator(patched["unchecked"], "unchecked", sample)
    for routine in broken_by_plain_rule:
        seen = run_cases((reference, plain), [case for case in cases if case[0] == routine],
                                 want_table=False)
        differs = [problem for problem in seen if "unchecked file differs" in problem]
        if differs:
            print(f"--unchecked, as it should: {differs[0]}")
        else:
            problems.append(f"--unchecked: {routine} computes the same as the original; the harness "
                            "would not see a false 9B removed there")
    return problems


def run_modes_main(sample, cases, broken_by_plain_rule):
    """The whole test for one sample: usage TARVIX_CLI SAMPLE_EXE; answers
    the exit status."""
    if len(sys.argv) != 3:
        print(f"usage: {os.path.basename(sys.argv[0])} TARVIX_CLI SAMPLE_EXE", file=sys.stderr)
        return 2
    try:
        problems = compare_modes(*sys.argv[1:], sample, cases, broken_by_plain_rule)
    except (Failed, OSError) as e:
        print(f"FAIL: {e}")
        return 1
    runs = len(cases) * len(INITIAL_CONTROL_WORDS)
    return report(problems, f"{runs} calls per file give the same results and FPU state after default and "
                  f"--strict runs; --unchecked visibly breaks {', '.join(broken_by_plain_rule)}")


def main():
    if len(sys.argv) != 3:
        print("usage: emulate_routines.py TARVIX_CLI SAMPLE_EXE", file=sys.stderr)
        return 2
    cli, exe = sys.argv[1:]
    with open(exe, "rb") as f:
        original = f.read()

    with tempfile.TemporaryDirectory(prefix="tarvix-emulate-") as tmp:
        patched = patch(cli, exe, os.path.join(tmp, "x87demo-patched.exe"))

    if len(patched) != len(original):
        raise Failed(f"the patched file has {len(patched)} bytes, the original {len(original)}")
    base, _, _, sections, symbols = parse_pe(original)
    begin, end = symbols.get("_x87demo_text_begin", 0), symbols.get("_x87demo_text_end", 0)
    changed = [i for i in range(len(original)) if original[i] != patched[i]]
    in_routines = {address for address in range(begin, end)
                   if original[file_offset(sections, base, address)] != patched[file_offset(sections, base, address)]}
    if not in_routines:
        raise Failed(f"tarvix-cli changed {len(changed)} bytes, none inside the sample's routines")
    print(f"tarvix-cli changed {len(changed)} bytes, {len(in_routines)} of them in the sample's routines")

    emulators = (Emulator(original, "original"), Emulator(patched, "patched"))
    problems = run_cases(emulators, CASES, want_table=True)
    not_run = sorted(in_routines - emulators[1].executed)
    if not_run:
        problems.append("bytes tarvix-cli changed in the routines that no call executed: " + ", ".join(f"{a:#x}" for a in not_run))

    # Self-check: the original with one instruction byte changed must differ.
    name, delta, old, new = MUTANT
    offset = file_offset(sections, base, symbols[name] + delta)
    if original[offset] != old:
        raise Failed(f"{name}+{delta} holds {original[offset]:02X}, not {old:02X}: update MUTANT for the new layout")
    mutant = bytearray(original)
    mutant[offset] = new
    mutant_cases = [case for case in CASES if case[0] == name[len("_x87_"):]]
    caught = run_cases((emulators[0], Emulator(bytes(mutant), "mutant")), mutant_cases, want_table=False)
    if not any("mutant file differs" in problem for problem in caught):
        problems.append(f"the harness does not see {name}+{delta} changed from {old:02X} to {new:02X}")

    runs = len(CASES) * len(INITIAL_CONTROL_WORDS)
    return report(problems, f"{runs} calls per file give the same results and FPU state; all "
                  f"{len(in_routines)} NOPs in the routines were executed; a changed instruction byte "
                  f"({name}+{delta}) is seen")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failed, OSError) as e:
        print(f"FAIL: {e}")
        sys.exit(1)
