"""What the Python tests share: running tarvix-cli and Wine, and the folders
of the real 32-bit PE files they read.

A test script imports it with its own folder's path to tests/support/:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import tarvix_test
"""
import glob
import os
import re
import subprocess
import sys

SUPPORT = os.path.dirname(os.path.abspath(__file__))

# The mingw-w64 runtime DLLs: gcc's, in one folder per version and thread
# model (12-posix, 12-win32, ...), and the C runtime's.
MINGW_GCC = "/usr/lib/gcc/i686-w64-mingw32"
MINGW_LIB = "/usr/i686-w64-mingw32/lib"


def _wine_dlls():
    with open(os.path.join(SUPPORT, "wine_dlls.sh"), encoding="utf-8") as f:
        return re.search(r"^wine_dlls=(\S+)$", f.read(), re.MULTILINE).group(1)


WINE_DLLS = _wine_dlls()


def _version_key(folder):
    return [int(part) if part.isdigit() else part
            for part in re.split(r"(\d+)", os.path.basename(folder))]


def mingw_gcc_folders(threads="*"):
    """gcc's runtime folders for a thread model ("posix", "win32", or "*" for
    both), newest version last."""
    return sorted(glob.glob(os.path.join(MINGW_GCC, "*-" + threads)), key=_version_key)


def mingw_gcc_folder(threads):
    """The newest gcc runtime folder of a thread model; when there is none,
    the pattern, which the caller's check for missing files then names."""
    folders = mingw_gcc_folders(threads)
    return folders[-1] if folders else os.path.join(MINGW_GCC, "*-" + threads)


def import_pefile():
    """python3-pefile, or the test's end with what to install."""
    try:
        import pefile
    except ImportError:
        sys.exit(f"FAIL: {sys.executable} cannot import pefile; install python3-pefile")
    return pefile


def spread(paths, count):
    """At most `count` of the paths, spread over the range of their sizes."""
    by_size = sorted(paths, key=os.path.getsize)
    if len(by_size) <= count:
        return by_size
    step = (len(by_size) - 1) / (count - 1)
    return sorted({by_size[round(i * step)] for i in range(count)})


def is_pe32(path):
    """Whether the file starts as a PE32 image (MZ, PE signature, PE32 magic)."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:2] != b"MZ" or len(head) < 0x40:
        return False
    pe = int.from_bytes(head[0x3C:0x40], "little")
    return head[pe:pe + 4] == b"PE\0\0" and head[pe + 24:pe + 26] == b"\x0b\x01"


def run_cli(cli, args, timeout=120, text=True, cwd=None):
    """tarvix-cli (or any tool) with `args`, its output captured."""
    return subprocess.run([str(cli), *map(str, args)], capture_output=True, text=text,
                          timeout=timeout, cwd=cwd)


def run_wine(wine_run, prefix, program, args, cwd=None, timeout=None):
    """A Windows program under Wine through tests/windows/wine_run.sh, in
    the Wine prefix `prefix`, its output captured as bytes."""
    return subprocess.run(["/bin/sh", str(wine_run), str(prefix), str(program), *map(str, args)],
                          cwd=cwd, capture_output=True, timeout=timeout)


def report(faults, summary):
    """Prints each fault, then the summary; the script's exit status."""
    for fault in faults:
        print(fault)
    print(summary)
    return 1 if faults else 0
