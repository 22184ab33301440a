#!/usr/bin/env python3
"""tarvix-cli.exe under wine64 against the Linux tarvix-cli, byte for byte.

Each case runs both programs with the same arguments, each in a folder of its
own holding the same files under the same relative names, so the paths in the
log are the same text. Then the exit status, standard output, standard error
and every file left in the folder (the output included, and no stray
temporary file) must be identical. Both write LF line ends.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import stat
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).absolute().parent.parent / "support"))
import tarvix_test  # noqa: E402

WINE_DLLS = Path(tarvix_test.WINE_DLLS)
MINGW_DLLS = Path(tarvix_test.mingw_gcc_folder("posix"))
REAL_DLLS = [WINE_DLLS / "msvcrt.dll", WINE_DLLS / "d3dx9_43.dll", MINGW_DLLS / "libquadmath-0.dll"]

# Names with spaces and characters outside every ANSI code page.
ODD_FOLDER = "entrée données ψ"
ODD_INPUT = ODD_FOLDER + "/x87 démo Ω.exe"
ODD_OUTPUT = "sortie été/résultat ü.exe"

LISTINGS = [[listing] + decimal for listing in ("--headers", "--dos", "--imports", "--exports")
            for decimal in ([], ["--decimal"])]


def random_image(seed, size):
    """Bytes rich in x87 opcodes, ModRM-like bytes and FWAITs."""
    rng = random.Random(seed)
    pool = [0x9B] * 6 + list(range(0xD8, 0xE0)) * 2 + [0x05, 0x45, 0x84, 0x0C, 0x24, 0xC0, 0xE8]
    return bytes(rng.choice(pool) if rng.random() < 0.7 else rng.randrange(256)
                 for _ in range(size))


def build_cases(sample):
    """(name, files to place as {relative name: bytes}, arguments) for every case."""
    cases = []
    named = [("sample", "x87demo.exe", sample.read_bytes())]
    named += [(dll.stem, dll.name, dll.read_bytes()) for dll in REAL_DLLS]
    for label, name, data in named:
        files = {name: data}
        cases.append((f"{label} default range", files, [name, "out.exe"]))
        cases.append((f"{label} dry run", files, ["--dry-run", name, "out.exe"]))
        for mode in ("--strict", "--unchecked"):
            cases.append((f"{label} {mode}", files, [mode, name, "out.exe"]))
        for listing in LISTINGS:
            cases.append((f"{label} {' '.join(listing)}", files, listing + [name]))
    dll_name, dll = REAL_DLLS[0].name, REAL_DLLS[0].read_bytes()
    for start, length in [("$400", "0x1000"), ("0", "0"), ("-1", "100"), ("4096", "5000000"),
                          ("x10000", "$FFFFFFFF"), ("2000000000", "10")]:
        cases.append((f"msvcrt --start {start} --length {length}", {dll_name: dll},
                      ["--start", start, "--length", length, dll_name, "out.exe"]))
    cases.append(("msvcrt --start alone", {dll_name: dll}, ["--start", "$1000", dll_name, "o"]))
    for seed, size in [(1, 0), (2, 1), (3, 4097), (4, 150000)]:
        files = {"random.bin": random_image(seed, size)}
        cases.append((f"random {size} bytes", files, ["random.bin", "out.bin"]))
        cases.append((f"random {size} bytes --headers", files, ["--headers", "random.bin"]))
    cases.append(("random explicit range", {"random.bin": random_image(5, 70000)},
                  ["--start", "100", "--length", "30000", "random.bin", "out.bin"]))
    sample_bytes = sample.read_bytes()
    cases.append(("non-ASCII paths with spaces", {ODD_INPUT: sample_bytes, "sortie été/": b""},
                  [ODD_INPUT, ODD_OUTPUT]))
    cases.append(("non-ASCII listing", {ODD_INPUT: sample_bytes}, ["--imports", ODD_INPUT]))
    cases.append(("input is output", {"same.exe": sample_bytes}, ["same.exe", "same.exe"]))
    cases.append(("existing output replaced", {"x87demo.exe": sample_bytes, "out.exe": b"old"},
                  ["x87demo.exe", "out.exe"]))
    cases.append(("missing input", {}, ["missing.exe", "out.exe"]))
    cases.append(("missing input listing", {}, ["--dos", "missing é.exe"]))
    cases.append(("output in a missing folder", {"x87demo.exe": sample_bytes},
                  ["x87demo.exe", "no such folder/out.exe"]))
    cases.append(("usage error", {}, ["--start", "zz", "a", "b"]))
    cases.append(("help", {}, ["--help"]))
    cases.append(("version", {}, ["--version"]))
    return cases


def place(folder, files):
    folder.mkdir()
    for name, data in files.items():
        path = folder / name
        if name.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def snapshot(folder):
    """Every file under `folder` by relative name, with its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


class Runner:
    def __init__(self, options, scratch):
        self.options = options
        self.scratch = scratch

    def linux(self, args, cwd):
        return tarvix_test.run_cli(self.options.linux_cli, args, timeout=None, text=False, cwd=cwd)

    def windows(self, args, cwd):
        return tarvix_test.run_wine(self.options.wine_run, self.options.wine_prefix,
                                   self.options.windows_cli, args, cwd=cwd)

    def compare(self, index, case):
        name, files, args = case
        sides = {}
        for side, run in (("linux", self.linux), ("windows", self.windows)):
            folder = self.scratch / f"{index:03d}-{side}"
            place(folder, files)
            result = run(args, folder)
            sides[side] = (result.returncode, result.stdout, result.stderr, snapshot(folder))
        faults = []
        for what, linux, windows in zip(("exit status", "stdout", "stderr", "files"),
                                        sides["linux"], sides["windows"]):
            if linux != windows:
                faults.append(f"{what} differs:\n  linux:   {describe(linux)}\n"
                              f"  windows: {describe(windows)}")
        return name, faults, sides["linux"]


def describe(value):
    if isinstance(value, dict):
        return {k: (len(v), v[:40]) for k, v in value.items()}
    if isinstance(value, bytes) and len(value) > 300:
        return repr(value[:300]) + f"... ({len(value)} bytes)"
    return repr(value)


def read_only_output(runner, sample):
    """Windows alone: as root the Linux build may write a read-only file."""
    folder = runner.scratch / "read-only"
    place(folder, {"x87demo.exe": sample.read_bytes(), "out.exe": b"keep"})
    (folder / "out.exe").chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    result = runner.windows(["x87demo.exe", "out.exe"], folder)
    faults = []
    if result.returncode != 1:
        faults.append(f"exit status {result.returncode}, not 1")
    if result.stderr != b"Cannot save out.exe!\nPermission denied\n":
        faults.append(f"stderr {result.stderr!r}")
    if not result.stdout.endswith(b"Writing output file: out.exe\nDone.\n"):
        faults.append(f"stdout {result.stdout[-200:]!r}")
    if snapshot(folder) != {"x87demo.exe": sample.read_bytes(), "out.exe": b"keep"}:
        faults.append(f"files {describe(snapshot(folder))}")
    return faults


def main():
    parser = argparse.ArgumentParser()
    for option in ("--wine-run", "--wine-prefix", "--windows-cli", "--linux-cli", "--sample"):
        parser.add_argument(option, type=lambda text: Path(text).absolute(), required=True)
    options = parser.parse_args()
    missing = [p for p in [options.linux_cli, options.sample, options.windows_cli] + REAL_DLLS
               if not p.is_file()]
    if missing:
        print("missing: " + ", ".join(map(str, missing)), file=sys.stderr)
        print("The Linux build comes first (bash scripts/build.sh release); the DLLs come from "
              "wine32:i386 and gcc-mingw-w64-i686-posix.", file=sys.stderr)
        return 1

    scratch = Path(tempfile.mkdtemp(prefix="tarvix-windows-cli-"))
    try:
        runner = Runner(options, scratch)
        cases = build_cases(options.sample)
        failed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = pool.map(lambda item: runner.compare(*item), enumerate(cases))
            for name, faults, linux in results:
                status, out, err, _ = linux
                if faults:
                    failed += 1
                    print(f"FAIL {name}")
                    for fault in faults:
                        print("  " + fault)
                else:
                    lines, errors = out.count(b"\n"), err.count(b"\n")
                    print(f"ok   {name} (exit {status}, {lines} output lines, "
                          f"{errors} error lines)")
        faults = read_only_output(runner, options.sample)
        print(("FAIL" if faults else "ok  ") + " read-only output fails and stays intact")
        for fault in faults:
            print("  " + fault)
        failed += bool(faults)
        print(f"{len(cases) + 1 - failed} of {len(cases) + 1} cases identical")
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
