#!/usr/bin/python3
"""tarvix-cli's default run on real 32-bit Windows programs removes only FWAITs.

The corpus: the PE32 files Debian's wine32 installs and the mingw-w64 runtime
DLLs. Every byte a default run changes is checked against two independent
references: python3-pefile (no base relocation field covers it) and a linear
Capstone decoding of the file's executable sections (an FWAIT starts there,
right after an x87 instruction).

Usage: corpus_check.py TARVIX_CLI CAPSTONE_SWEEP [--report [CHECK_PROBE]]
With --report it also runs the plain rule and prints the figures the README
gives: candidates, removed, kept and why, confirmed by Capstone; with
CHECK_PROBE, also what local decoding alone says of the candidates that the
reached code decides.
"""
import collections
import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

pefile = tarvix_test.import_pefile()

CORPUS = [os.path.join(tarvix_test.WINE_DLLS, "*"),
          os.path.join(tarvix_test.MINGW_GCC, "*", "*.dll"),
          os.path.join(tarvix_test.MINGW_LIB, "*.dll")]
RELOCATION_WIDTH = {1: 2, 2: 2, 3: 4, 4: 2, 10: 8}
KEPT = re.compile(r"^Kept FWAIT at \$([0-9A-F]{8}) after .*?: (.*)$")


def corpus():
    files = sorted(set(path for pattern in CORPUS for path in glob.glob(pattern)))
    return [path for path in files if tarvix_test.is_pe32(path)]


def reason_kind(reason):
    if reason.startswith("part of "):
        return "part of another instruction"
    if reason.startswith("read as data by "):
        return "read as data by reached code"
    return reason


def run(cli, path, out, *options):
    result = tarvix_test.run_cli(cli, [*options, path, out], timeout=300)
    if result.returncode != 0:
        raise RuntimeError(f"{path}: tarvix-cli {' '.join(options)} failed: {result.stderr}")
    return result.stdout.splitlines()


def relocated_bytes(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]])
    covered = set()
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            width = RELOCATION_WIDTH.get(entry.type, 0)
            if width == 0:
                continue
            offset = pe.get_offset_from_rva(entry.rva)
            if offset is not None:
                covered.update(range(offset, offset + width))
    ranges = [f"{s.PointerToRawData}:{s.SizeOfRawData}" for s in pe.sections
              if s.Characteristics & 0x20000020]
    return covered, ranges


def check(cli, sweep, path, work, report, probe):
    out = os.path.join(work, os.path.basename(path) + ".out")
    log = run(cli, path, out)
    result = {"removed": 0, "confirmed": 0, "kept": collections.Counter(), "candidates": 0,
              "problems": []}
    for line in log:
        match = KEPT.match(line)
        if match:
            result["kept"][reason_kind(match.group(2))] += 1
    if report:
        result["candidates"] = sum(
            line.startswith("Found ") for line in run(cli, path, out + ".plain", "--unchecked",
                                                      "--dry-run"))
        if probe and result["candidates"]:
            fields = subprocess.run([probe, path], capture_output=True, text=True,
                                    check=True).stdout.split()
            result["probe"] = [int(value) for value in fields[1::2]]
    with open(path, "rb") as f:
        before = f.read()
    with open(out, "rb") as f:
        after = f.read()
    os.remove(out)
    if before == after:
        return result
    changed = []
    position = before.find(b"\x9b")
    while position >= 0:
        if after[position] != 0x9B:
            changed.append(position)
        position = before.find(b"\x9b", position + 1)
    result["removed"] = len(changed)
    covered, ranges = relocated_bytes(path)
    for position in changed:
        if position in covered:
            result["problems"].append(f"{path}: removed ${position:08X} lies in a relocated field")
    verdicts = subprocess.run([sweep, path, *ranges, "--", *map(str, changed)],
                              capture_output=True, text=True, check=True).stdout.split("\n")
    for line in verdicts:
        if not line:
            continue
        position, verdict = line.split()
        if verdict == "fwait":
            result["confirmed"] += 1
        else:
            result["problems"].append(
                f"{path}: removed ${int(position):08X} is no FWAIT after an x87 instruction "
                "in Capstone's decoding")
    return result


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    cli, sweep = sys.argv[1], sys.argv[2]
    report = "--report" in sys.argv[3:]
    probe = sys.argv[4] if report and len(sys.argv) > 4 else None
    files = list(corpus())
    if len(files) < 20:
        print(f"corpus_check: only {len(files)} PE32 files found; install wine32 and mingw-w64")
        return 77
    totals = {"removed": 0, "confirmed": 0, "candidates": 0, "kept": collections.Counter(),
              "probe": [0, 0, 0, 0]}
    problems = []
    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for result in pool.map(lambda path: check(cli, sweep, path, work, report, probe), files):
            for key in ("removed", "confirmed", "candidates"):
                totals[key] += result[key]
            totals["kept"].update(result["kept"])
            for i, value in enumerate(result.get("probe", [0, 0, 0, 0])):
                totals["probe"][i] += value
            problems += result["problems"]
    print(f"{len(files)} PE32 files")
    if report:
        print(f"candidates by the plain rule: {totals['candidates']}")
    print(f"removed: {totals['removed']}, of which Capstone confirms {totals['confirmed']}")
    print(f"kept: {sum(totals['kept'].values())}")
    for reason, count in totals["kept"].most_common():
        print(f"  {count:5}  {reason}")
    if probe:
        confirmed, confirmed_local, contradicted, contradicted_local = totals["probe"]
        print(f"local decoding alone supports {confirmed_local} of the {confirmed} candidates "
              f"the reached code confirms and {contradicted_local} of the {contradicted} it "
              "contradicts")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
