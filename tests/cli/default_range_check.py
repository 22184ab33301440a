#!/usr/bin/python3
"""A run with tarvix-cli's default range changes only bytes of the code.

For the bundled sample program and real 32-bit DLLs, python3-pefile (an
independent PE parser) locates the section that holds BaseOfCode. The check:
every byte the run changes is a 9B turned into 90 inside that section's raw
data, and the run's first tested position is right after the code's file
offset (tarvix-cli --dry-run is not needed: the log's count must match).

Usage: default_range_check.py TARVIX_CLI SAMPLE_EXE
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

pefile = tarvix_test.import_pefile()

MINGW_DLLS = tarvix_test.mingw_gcc_folder("win32")
# Code at another file offset than its RVA, as most linkers lay it out.
MINGW_NAMES = ["libgcc_s_dw2-1.dll", "libstdc++-6.dll", "libquadmath-0.dll", "libgfortran-5.dll"]
WINE_DLLS = tarvix_test.WINE_DLLS
# A spread of sizes and kinds; all ship with wine32.
WINE_NAMES = ["kernelbase.dll", "msvcrt.dll", "user32.dll", "gdi32.dll", "ntdll.dll",
              "ole32.dll", "d3dx9_43.dll", "msxml3.dll", "jscript.dll", "msvcr100.dll"]


def code_section(pe):
    base = pe.OPTIONAL_HEADER.BaseOfCode
    for section in pe.sections:
        if section.VirtualAddress <= base < section.VirtualAddress + section.Misc_VirtualSize:
            return section
    return None


def check(cli, path, work):
    pe = pefile.PE(path, fast_load=True)
    section = code_section(pe)
    if section is None:
        return [f"{path}: pefile finds no section holding BaseOfCode"]
    code_start = section.PointerToRawData + pe.OPTIONAL_HEADER.BaseOfCode - section.VirtualAddress
    raw_end = section.PointerToRawData + section.SizeOfRawData
    out = os.path.join(work, "out.bin")
    result = tarvix_test.run_cli(cli, [path, out])
    if result.returncode != 0:
        return [f"{path}: tarvix-cli failed: {result.stderr.strip()}"]
    before = open(path, "rb").read()
    after = open(out, "rb").read()
    problems = []
    if len(before) != len(after):
        problems.append(f"{path}: size changed")
    # A run keeps a valid CheckSum valid by rewriting it (pe_checksum_pefile
    # checks the value); these 4 bytes are no FWAIT.
    checksum = range(pe.OPTIONAL_HEADER.get_file_offset() + 0x40, pe.OPTIONAL_HEADER.get_file_offset() + 0x44)
    changed = [i for i in range(min(len(before), len(after))) if before[i] != after[i] and i not in checksum]
    for offset in changed:
        if (before[offset], after[offset]) != (0x9B, 0x90):
            problems.append(f"{path}: byte at {offset:#x} changed {before[offset]:#x} -> {after[offset]:#x}")
        if not code_start < offset < raw_end:
            problems.append(f"{path}: change at {offset:#x} outside the code "
                            f"({code_start:#x}..{raw_end:#x})")
    if f"Removed {len(changed)} FWAITs." not in result.stdout:
        problems.append(f"{path}: the log's count is not {len(changed)}")
    print(f"{os.path.basename(path)}: code at file offset {code_start:#x}, {len(changed)} FWAITs removed")
    return problems


def main():
    cli, sample = sys.argv[1], sys.argv[2]
    files = ([sample] + [os.path.join(MINGW_DLLS, name) for name in MINGW_NAMES] +
             [os.path.join(WINE_DLLS, name) for name in WINE_NAMES])
    missing = [f for f in files if not os.path.exists(f)]
    if missing:
        sys.exit(f"default_range_check: missing {missing} (apt-get install gcc-mingw-w64-i686 wine32:i386)")
    problems = []
    with tempfile.TemporaryDirectory() as work:
        for path in files:
            problems += check(cli, path, work)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
