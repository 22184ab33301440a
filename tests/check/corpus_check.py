#!/usr/bin/python3
"""tarvix-cli's default run on real 32-bit Windows programs removes only FWAITs.

The corpus: the PE32 files Debian's wine32 installs and the mingw-w64 runtime
DLLs. Every byte a default run changes is checked against two independent
references: python3-pefile (no base relocation field covers it) and a linear
Capstone decoding of the file's executable sections (an FWAIT starts there,
right after an x87 instruction).

Usage: corpus_check.py TARVIX_CLI CAPSTONE_SWEEP [--report]
With --report it also runs the plain rule and prints the figures the README
gives: candidates, removed, kept and why, confirmed by Capstone.
"""
import collections
import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import tempfile

try:
    import pefile
except ImportError:
    sys.exit("corpus_check: python3-pefile is missing (apt-get install python3-pefile)")

CORPUS = ["/usr/lib/i386-linux-gnu/wine/i386-windows/*",
          "/usr/lib/gcc/i686-w64-mingw32/*/*.dll",
          "/usr/i686-w64-mingw32/lib/*.dll"]
RELOCATION_WIDTH = {1: 2, 2: 2, 3: 4, 4: 2, 10: 8}
KEPT = re.compile(r"^Kept FWAIT at \$([0-9A-F]{8}) after .*?: (.*)$")


def corpus():
    files = sorted(set(path for pattern in CORPUS for path in glob.glob(pattern)))
    for path in files:
        with open(path, "rb") as f:
            head = f.read(4096)
        if head[:2] != b"MZ" or len(head) < 0x40:
            continue
        pe = int.from_bytes(head[0x3C:0x40], "little")
        if head[pe:pe + 4] == b"PE\0\0" and head[pe + 24:pe + 26] == b"\x0b\x01":
            yield path


def reason_kind(reason):
    if reason.startswith("part of "):
        return "part of another instruction"
    if reason.startswith("read as data by "):
        return "read as data by reached code"
    return reason


def run(cli, path, out, *options):
    result = subprocess.run([cli, *options, path, out], capture_output=True, text=True,
                            timeout=300)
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


def check(cli, sweep, path, work, report):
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
    files = list(corpus())
    if len(files) < 20:
        print(f"corpus_check: only {len(files)} PE32 files found; install wine32 and mingw-w64")
        return 77
    totals = {"removed": 0, "confirmed": 0, "candidates": 0, "kept": collections.Counter()}
    problems = []
    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for result in pool.map(lambda path: check(cli, sweep, path, work, report), files):
            for key in ("removed", "confirmed", "candidates"):
                totals[key] += result[key]
            totals["kept"].update(result["kept"])
            problems += result["problems"]
    print(f"{len(files)} PE32 files")
    if report:
        print(f"candidates by the plain rule: {totals['candidates']}")
    print(f"removed: {totals['removed']}, of which Capstone confirms {totals['confirmed']}")
    print(f"kept: {sum(totals['kept'].values())}")
    for reason, count in totals["kept"].most_common():
        print(f"  {count:5}  {reason}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
