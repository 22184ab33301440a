#!/usr/bin/python3
"""tarvix-cli's default run on real 32-bit Windows programs removes only FWAITs.

The corpus: the PE32 files Debian's wine32 installs and the mingw-w64 runtime
DLLs. Every byte a default run changes is checked against two independent
references: python3-pefile (no base relocation field covers it) and a linear
Capstone decoding of the file's executable sections (an FWAIT starts there,
right after an x87 instruction).

Each relocated file also has its relocation-stripped twin checked: the same
bytes as an older linker leaves them, without base relocations, which is how
Delphi, C++Builder and older compilers' programs ship. What the relocated
file's default run removes is the truth the twin is judged by: a twin may
remove nothing else, and per group (Wine, mingw-w64, and Inno Setup's Delphi
files, fetched with npm into CACHE) its default run must remove at least 95%
of the truth and --strict at least 80%.

Usage: corpus_check.py TARVIX_CLI CAPSTONE_SWEEP [--report [CHECK_PROBE]] [--cache CACHE]
With --report it also runs the plain rule and prints the figures the README
gives: candidates, removed, kept and why, confirmed by Capstone; with
CHECK_PROBE, also what local decoding alone says of the candidates that the
reached code decides. Without --cache, or when npm cannot reach the
registry, Inno Setup's files are left out and the run says so.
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
# Inno Setup's Delphi programs and DLLs, all relocated.
INNO_SETUP_FILES = ["ISCC.exe", "Compil32.exe", "ISCmplr.dll", "ISPP.dll", "Setup.e32",
                    "SetupLdr.e32"]
# What a twin's runs must remove of the relocated file's default run, per group.
TWIN_DEFAULT_SHARE = 0.95
TWIN_STRICT_SHARE = 0.80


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


def changed_bytes(path, out):
    """The file offsets of the 9B bytes that `out` has changed; `out` goes."""
    with open(path, "rb") as f:
        before = f.read()
    with open(out, "rb") as f:
        after = f.read()
    os.remove(out)
    changed = set()
    position = before.find(b"\x9b")
    while position >= 0:
        if after[position] != 0x9B:
            changed.add(position)
        position = before.find(b"\x9b", position + 1)
    return changed


def removed_bytes(cli, path, out, *options):
    run(cli, path, out, *options)
    return changed_bytes(path, out)


def has_relocations(path):
    with open(path, "rb") as f:
        image = f.read()
    try:
        tarvix_test.relocation_stripped_twin(image)
    except ValueError:
        return False
    return True


def check_twin(cli, path, work, truth):
    """The relocation-stripped twin's removals, against `truth`."""
    name = os.path.basename(path)
    twin = os.path.join(work, name + ".twin")
    with open(path, "rb") as f:
        image = f.read()
    with open(twin, "wb") as f:
        f.write(tarvix_test.relocation_stripped_twin(image))
    out = twin + ".out"
    result = {"truth": len(truth), "problems": []}
    for mode, options in (("default", ()), ("strict", ("--strict",))):
        removed = removed_bytes(cli, twin, out, *options)
        result[mode] = len(removed & truth)
        for position in sorted(removed - truth):
            result["problems"].append(
                f"{path}: the twin's {mode} run removes ${position:08X}, which the relocated "
                "file's default run keeps")
    os.remove(twin)
    return result


def group_of(path):
    if path.startswith(tarvix_test.WINE_DLLS):
        return "Wine"
    if path.startswith((tarvix_test.MINGW_GCC, tarvix_test.MINGW_LIB)):
        return "mingw-w64"
    return "Inno Setup"


def check(cli, sweep, path, work, report, probe):
    out = os.path.join(work, os.path.basename(path) + ".out")
    log = run(cli, path, out)
    result = {"removed": 0, "confirmed": 0, "kept": collections.Counter(), "candidates": 0,
              "problems": [], "twin": None}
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
    changed = changed_bytes(path, out)
    if not changed:
        return result
    result["removed"] = len(changed)
    if has_relocations(path):
        result["twin"] = check_twin(cli, path, work, changed)
        result["problems"] += result["twin"]["problems"]
    covered, ranges = relocated_bytes(path)
    for position in sorted(changed):
        if position in covered:
            result["problems"].append(f"{path}: removed ${position:08X} lies in a relocated field")
    verdicts = subprocess.run([sweep, path, *ranges, "--", *map(str, sorted(changed))],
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


def check_delphi(cli, path, work):
    """Inno Setup's files: their twins only. A linear decoding loses its
    place after the case tables in Delphi's code, so Capstone's sweep is no
    reference for them; that they still run is the virtual machine's test."""
    changed = removed_bytes(cli, path, os.path.join(work, os.path.basename(path) + ".out"))
    result = {"removed": len(changed), "problems": [], "twin": None}
    if changed:
        result["twin"] = check_twin(cli, path, work, changed)
        result["problems"] = result["twin"]["problems"]
    return result


def twin_figures(twins):
    """Lines of the twins' figures per group, and the groups short of them."""
    lines, problems = [], []
    for group, figures in twins.items():
        truth = figures["truth"]
        if truth == 0:
            continue
        default, strict = figures["default"] / truth, figures["strict"] / truth
        lines.append(f"  {group}: {figures['files']} files with removals, {truth} removed; "
                     f"twins: default {figures['default']} ({100 * default:.1f}%), "
                     f"--strict {figures['strict']} ({100 * strict:.1f}%)")
        if default < TWIN_DEFAULT_SHARE or strict < TWIN_STRICT_SHARE:
            problems.append(f"{group}: the twins remove less than {100 * TWIN_DEFAULT_SHARE:.0f}% "
                            f"(default) or {100 * TWIN_STRICT_SHARE:.0f}% (--strict) of what the "
                            "relocated files' default runs remove")
    return lines, problems


def main():
    arguments = sys.argv[1:]
    cache = None
    if "--cache" in arguments:
        at = arguments.index("--cache")
        cache = arguments[at + 1]
        del arguments[at:at + 2]
    if len(arguments) < 2:
        sys.exit(__doc__)
    cli, sweep = arguments[0], arguments[1]
    report = "--report" in arguments[2:]
    probe = arguments[3] if report and len(arguments) > 3 else None
    files = list(corpus())
    if len(files) < 20:
        print(f"corpus_check: only {len(files)} PE32 files found; install wine32 and mingw-w64")
        return 77
    delphi = []
    if cache is None:
        print("Inno Setup's files left out: no --cache")
    else:
        try:
            folder = tarvix_test.fetch_inno_setup(cache)
            delphi = [os.path.join(folder, name) for name in INNO_SETUP_FILES]
        except SystemExit as skipped:
            if skipped.code != 77:
                raise
            print("Inno Setup's files left out: npm cannot reach the registry")
    totals = {"removed": 0, "confirmed": 0, "candidates": 0, "kept": collections.Counter(),
              "probe": [0, 0, 0, 0]}
    twins = collections.defaultdict(collections.Counter)
    problems = []

    def tally_twin(path, result):
        if result["twin"]:
            figures = twins[group_of(path)]
            figures["files"] += 1
            for key in ("truth", "default", "strict"):
                figures[key] += result["twin"][key]

    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for path, result in zip(files, pool.map(
                lambda path: check(cli, sweep, path, work, report, probe), files)):
            for key in ("removed", "confirmed", "candidates"):
                totals[key] += result[key]
            totals["kept"].update(result["kept"])
            for i, value in enumerate(result.get("probe", [0, 0, 0, 0])):
                totals["probe"][i] += value
            problems += result["problems"]
            tally_twin(path, result)
        for path, result in zip(delphi, pool.map(lambda path: check_delphi(cli, path, work),
                                                 delphi)):
            problems += result["problems"]
            tally_twin(path, result)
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
    lines, short = twin_figures(twins)
    print("relocation-stripped twins, against the relocated files' default runs:")
    for line in lines:
        print(line)
    problems += short
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
