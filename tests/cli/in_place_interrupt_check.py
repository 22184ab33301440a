#!/usr/bin/python3
"""An in-place run over a folder, ended by SIGINT part way, leaves every file
either as it was or fully patched with its backup beside it.

A folder of copies of Wine DLLs that hold FWAITs is patched with --in-place
--jobs 2, and SIGINT is sent at a spread of moments, from the first saves
to the last. After each interruption every file must be its original bytes
(with no backup, or with a backup equal to them) or exactly what a whole
run makes of it (with a backup equal to the original); no temporary file of
a save may be left, and the run must have ended by the signal or finished.
A run to the end then patches what is left.

Usage: in_place_interrupt_check.py TARVIX_CLI
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

SOURCES = ["msvcrt.dll", "msvcr100.dll", "msvcr90.dll", "jscript.dll", "d3dx9_43.dll"]
COPIES = 8
DELAYS = [0.02, 0.05, 0.1, 0.2, 0.4, 0.8]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def fill(folder, sources):
    os.makedirs(folder)
    for copy in range(COPIES):
        for source in sources:
            shutil.copy(source, os.path.join(folder, f"{copy}-{os.path.basename(source)}"))


def check_files(label, folder, originals, patched):
    leftovers = [name for name in os.listdir(folder) if name.startswith(".tarvix-")]
    if leftovers:
        fail(f"{label}: temporary files left: {leftovers}")
    counts = {"as it was": 0, "patched": 0}
    for name, original in originals.items():
        data = open(os.path.join(folder, name), "rb").read()
        backup_path = os.path.join(folder, name + ".orig")
        backup = open(backup_path, "rb").read() if os.path.exists(backup_path) else None
        if backup is not None and backup != original:
            fail(f"{label}: {name}.orig is not the original")
        if data == original:
            counts["as it was"] += 1
        elif data == patched[name] and backup is not None:
            counts["patched"] += 1
        else:
            fail(f"{label}: {name} is neither as it was nor patched with its backup")
    return counts


def main():
    cli = sys.argv[1]
    sources = [os.path.join(tarvix_test.WINE_DLLS, name) for name in SOURCES
               if os.path.exists(os.path.join(tarvix_test.WINE_DLLS, name))]
    with tempfile.TemporaryDirectory(prefix="tarvix-interrupt-") as tmp:
        # What a whole run makes of each file.
        reference = os.path.join(tmp, "reference")
        fill(reference, sources)
        originals = {name: open(os.path.join(reference, name), "rb").read() for name in os.listdir(reference)}
        run = tarvix_test.run_cli(cli, ["--in-place", "--jobs", "2", reference], timeout=600)
        if run.returncode != 0:
            fail(f"the whole run ended with status {run.returncode}: {run.stderr}")
        patched = {name: open(os.path.join(reference, name), "rb").read() for name in originals}
        if sum(patched[name] != originals[name] for name in originals) < len(originals) // 2:
            fail("the sources hold too few FWAITs to show anything")

        for delay in DELAYS:
            folder = os.path.join(tmp, f"after-{delay}")
            fill(folder, sources)
            process = subprocess.Popen([cli, "--in-place", "--jobs", "2", folder],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(delay)
            process.send_signal(signal.SIGINT)
            _, errors = process.communicate(timeout=600)
            if process.returncode not in (-signal.SIGINT, 0):
                fail(f"SIGINT after {delay} s: status {process.returncode}: {errors.decode(errors='replace')}")
            counts = check_files(f"SIGINT after {delay} s", folder, originals, patched)
            print(f"SIGINT after {delay} s: {counts['patched']} files patched, "
                  f"{counts['as it was']} as they were")
            run = tarvix_test.run_cli(cli, ["--in-place", "--jobs", "2", folder], timeout=600)
            if run.returncode != 0:
                fail(f"the run after SIGINT after {delay} s ended with status {run.returncode}")
            finished = check_files(f"the run after SIGINT after {delay} s", folder, originals, patched)
            if finished["patched"] != sum(patched[name] != originals[name] for name in originals):
                fail(f"the run after SIGINT after {delay} s left files unpatched")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
