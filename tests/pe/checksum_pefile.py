#!/usr/bin/python3
"""Checks the PE checksum that tarvix-cli keeps valid against Debian's
python3-pefile (generate_checksum, verify_checksum) on real 32-bit DLLs.

Usage: /usr/bin/python3 checksum_pefile.py TARVIX_CLI

The files: the i686 mingw-w64 runtime DLLs (their CheckSum is valid), a spread
of Wine's i386 DLLs (theirs is 0 or does not match), and copies of a few Wine
DLLs to which pefile gives a valid CheckSum or a zero one, some also a
certificate table (data directory 4 pointing at an 8-byte certificate appended
to the file), so that odd lengths and signed files are covered too.

Each file runs through tarvix-cli over the whole file (--unchecked --start 0 --length 0).
For every run:
  * only 9B -> 90 and the 4 CheckSum bytes may differ between input and output;
  * an input whose CheckSum pefile finds valid gives an output whose CheckSum
    pefile finds valid, and the log says "Updated the PE checksum to $X." with
    the output's field, exactly when bytes changed; an input whose CheckSum is
    0 or invalid keeps the field and no such line is logged;
  * "The input was digitally signed; ..." is logged exactly when the input has
    a certificate table and bytes changed, before the checksum line;
  * a run that changes nothing (--start 0 --length 1) logs neither line and
    writes the input's bytes unchanged.
"""
import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

pefile = tarvix_test.import_pefile()

MINGW_GLOBS = ([os.path.join(folder, "*.dll") for folder in tarvix_test.mingw_gcc_folders("win32")] +
               [os.path.join(tarvix_test.MINGW_LIB, "*.dll")])
WINE_DIR = tarvix_test.WINE_DLLS
WINE_SAMPLE = 30  # Wine files taken as they are, spread over the range of sizes
DERIVED_SAMPLE = 12  # Wine files of at most DERIVED_MAX_SIZE copied with a CheckSum set
DERIVED_MAX_SIZE = 2 * 1024 * 1024
TOOL_TIMEOUT = 60

SIGNATURE_LINE = "The input was digitally signed; the output's signature is no longer valid."
CHECKSUM_LINE = "Updated the PE checksum to $%08X."
CERTIFICATE = (8).to_bytes(4, "little") + (0x0200).to_bytes(2, "little") + (2).to_bytes(2, "little")


def checksum_state(data):
    """(file offset of CheckSum, stored value, valid, has a certificate table)."""
    pe = pefile.PE(data=data, fast_load=True)
    offset = pe.OPTIONAL_HEADER.get_file_offset() + 0x40
    stored = pe.OPTIONAL_HEADER.CheckSum
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    certificate = len(directories) > 4 and directories[4].Size != 0
    return offset, stored, stored != 0 and pe.verify_checksum(), certificate


def with_checksum(data, valid, certificate):
    if certificate:
        pe = pefile.PE(data=data, fast_load=True)
        pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].VirtualAddress = len(data)
        pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size = len(CERTIFICATE)
        data = pe.write() + CERTIFICATE
    pe = pefile.PE(data=data, fast_load=True)
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum() if valid else 0
    return bytes(pe.write())


def run(cli, args):
    result = tarvix_test.run_cli(cli, args, timeout=TOOL_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError("exit status %d: %s" % (result.returncode, result.stderr.strip()))
    return result.stdout.splitlines()


def lines_after_removed(log):
    """The log lines between "Removed N FWAITs." and "Writing output file: ", but for the
    count of candidates the removal check kept, which comes first when there is one."""
    start = next(i for i, line in enumerate(log) if line.startswith("Removed "))
    end = next(i for i, line in enumerate(log) if line.startswith("Writing output file: "))
    return [line for line in log[start + 1:end]
            if not (line.startswith("Kept ") and line.endswith(" candidates that are not FWAITs."))]


def check(cli, path, data, folder, totals):
    problems = []
    offset, stored, valid, certificate = checksum_state(data)
    source = os.path.join(folder, "in.dll")
    target = os.path.join(folder, "out.dll")
    with open(source, "wb") as f:
        f.write(data)

    # The plain rule changes the most bytes, which is what this test is about.
    log = run(cli, ["--unchecked", "--start", "0", "--length", "0", source, target])
    with open(target, "rb") as f:
        out = f.read()
    if len(out) != len(data):
        return ["output size %d, input %d" % (len(out), len(data))]
    field = range(offset, offset + 4)
    removed = 0
    for i, (a, b) in enumerate(zip(data, out)):
        if a == b or i in field:
            continue
        if (a, b) != (0x9B, 0x90):
            problems.append("byte at %#x changed %02X -> %02X" % (i, a, b))
        removed += 1
    changed = removed > 0
    out_offset, out_stored, out_valid, _ = checksum_state(out)

    want = []
    if certificate and changed:
        want.append(SIGNATURE_LINE)
    if valid and changed:
        want.append(CHECKSUM_LINE % out_stored)
        if not out_valid:
            problems.append("input CheckSum valid, output CheckSum %#x invalid (pefile: %#x)"
                            % (out_stored, pefile.PE(data=out, fast_load=True).generate_checksum()))
    elif out_stored != stored:
        problems.append("CheckSum %#x became %#x" % (stored, out_stored))
    got = lines_after_removed(log)
    if got != want:
        problems.append("lines after 'Removed': %r, expected %r" % (got, want))

    # Nothing changes: bytes 1 and 2 are DOS header bytes, never an FWAIT after x87 code.
    log = run(cli, ["--start", "0", "--length", "1", source, target])
    with open(target, "rb") as f:
        if f.read() != data:
            problems.append("a run that removed nothing changed the file")
    if lines_after_removed(log):
        problems.append("a run that removed nothing logged %r" % lines_after_removed(log))

    kind = "valid" if valid else "zero" if stored == 0 else "invalid"
    totals[kind] = totals.get(kind, 0) + 1
    if certificate:
        totals["signed"] = totals.get("signed", 0) + 1
    for line in want:
        key = "signature line" if line == SIGNATURE_LINE else "checksum updated"
        totals[key] = totals.get(key, 0) + 1
        if len(data) % 2 and key == "checksum updated":
            totals["checksum updated, odd length"] = totals.get("checksum updated, odd length", 0) + 1
    if len(data) % 2:
        totals["odd length"] = totals.get("odd length", 0) + 1
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cli = sys.argv[1]
    mingw = sorted(p for pattern in MINGW_GLOBS for p in glob.glob(pattern))
    wine = sorted(glob.glob(os.path.join(WINE_DIR, "*.dll")))
    if not mingw:
        sys.exit("FAIL: no mingw-w64 runtime DLLs; install gcc-mingw-w64-i686")
    if len(wine) < WINE_SAMPLE:
        sys.exit("FAIL: fewer than %d DLLs in %s; install wine32:i386 (dpkg --add-architecture i386)"
                 % (WINE_SAMPLE, WINE_DIR))
    cases = [(path, None) for path in mingw + tarvix_test.spread(wine, WINE_SAMPLE)]
    small = [p for p in wine if os.path.getsize(p) <= DERIVED_MAX_SIZE]
    kinds = ["valid CheckSum", "valid CheckSum, certificate table", "CheckSum 0, certificate table"]
    for i, path in enumerate(tarvix_test.spread(small, DERIVED_SAMPLE)):
        cases.append((path, kinds[i % len(kinds)]))

    failed = 0
    totals = {}
    with tempfile.TemporaryDirectory(prefix="tarvix-checksum-") as folder:
        for path, derived in cases:
            with open(path, "rb") as f:
                data = f.read()
            if derived:
                data = with_checksum(data, "valid" in derived, "certificate" in derived)
            label = path + (" (copy with %s)" % derived if derived else "")
            try:
                problems = check(cli, path, data, folder, totals)
            except (RuntimeError, subprocess.TimeoutExpired, StopIteration, pefile.PEFormatError) as e:
                problems = ["%s: %s" % (type(e).__name__, e)]
            print("%-4s %s (%d bytes)" % ("FAIL" if problems else "ok", label, len(data)))
            for p in problems:
                print("     " + p)
            failed += bool(problems)
    print("%d files checked, %d failed; %s"
          % (len(cases), failed, ", ".join("%s %d" % item for item in sorted(totals.items()))))
    for needed in ("valid", "invalid", "zero", "signed", "signature line", "checksum updated",
                   "checksum updated, odd length"):
        if totals.get(needed, 0) == 0:
            print("FAIL: no file counts under '%s'" % needed)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
