#!/usr/bin/python3
"""The progress line of a run over many files: shown on a terminal, never
in a log that goes to a pipe or a file.

tarvix-cli --output-dir runs once with its standard output on a
pseudo-terminal, where the last progress line must say that every file is
done with the total of FWAITs removed, and once into a pipe, whose output
must hold no progress line and be the terminal's output without them.

Usage: progress_check.py TARVIX_CLI
"""
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

NAMES = ["msvcrt.dll", "msvcr100.dll", "jscript.dll", "user32.dll"]
PROGRESS = re.compile(rb"\[(\d+)/(\d+) files\] (\d+) FWAITs removed")


def on_terminal(args):
    """What `args` print to a pseudo-terminal, as bytes."""
    parent, child = pty.openpty()
    process = subprocess.Popen(args, stdout=child, stderr=subprocess.DEVNULL, close_fds=True)
    os.close(child)
    chunks = []
    while True:
        try:
            chunk = os.read(parent, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    process.wait()
    os.close(parent)
    return b"".join(chunks).replace(b"\r\n", b"\n"), process.returncode


def main():
    cli = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="tarvix-progress-") as tmp:
        folder = os.path.join(tmp, "program")
        os.mkdir(folder)
        for name in NAMES:
            shutil.copy(os.path.join(tarvix_test.WINE_DLLS, name), folder)
        args = [cli, "--output-dir", os.path.join(tmp, "out"), folder]
        shown, status = on_terminal(args + ["--jobs", "2"])
        piped = subprocess.run(args, capture_output=True).stdout
        removed = sum(int(m) for m in re.findall(rb"Removed (\d+) FWAITs\.", piped))
        last = PROGRESS.findall(shown)[-1:] or [None]
        if status != 0:
            failures.append(f"the run on a terminal ended with status {status}")
        if last[0] != (b"4", b"4", str(removed).encode()):
            failures.append(f"last progress line {last[0]}, not 4 of 4 files with {removed} FWAITs")
        if PROGRESS.search(piped) or b"\r" in piped:
            failures.append("a progress line in the piped log")
        without = re.sub(rb"\r *\r", b"", re.sub(rb"\[\d+/\d+ files\] \d+ FWAITs removed", b"", shown))
        if without != piped:
            failures.append("the terminal's log, without its progress lines, is not the piped one")
        print(f"terminal: {len(PROGRESS.findall(shown))} progress lines; pipe: none")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
