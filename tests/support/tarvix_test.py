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


def fetch_inno_setup(cache):
    """Inno Setup's bin folder (real Delphi programs and DLLs), fetched once
    into `cache` by fetch_inno_setup.sh; the calling test ends as skipped
    (status 77) when npm cannot reach the registry."""
    result = subprocess.run(["/bin/bash", os.path.join(SUPPORT, "fetch_inno_setup.sh"), str(cache)],
                            capture_output=True, text=True)
    if result.returncode == 77:
        print(result.stderr.strip())
        sys.exit(77)
    if result.returncode != 0:
        sys.exit(f"FAIL: {result.stderr.strip()}")
    return result.stdout.strip()


# The header fields that tell a loader whether an image can move, at their
# offsets in a PE32 image (the PE format's COFF and optional headers).
_PE_POINTER = 0x3C
_COFF_CHARACTERISTICS = 4 + 18
_OPTIONAL_HEADER = 4 + 20
_SIZE_OF_OPTIONAL_HEADER = 4 + 16
_DLL_CHARACTERISTICS = 70
_NUMBER_OF_DIRECTORIES = 92
_DIRECTORIES = 96
_BASE_RELOCATION_DIRECTORY = 5
_RELOCS_STRIPPED = 0x0001
_DYNAMIC_BASE = 0x0040


def relocation_stripped_twin(image):
    """The bytes of a relocated PE32 image as its linker would have left them
    without base relocations: the base relocation directory entry zeroed,
    IMAGE_FILE_RELOCS_STRIPPED set and IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE
    cleared; everything else, the relocation section too, as it was. Such a
    twin loads only at its ImageBase (a DLL's twin fails where that is taken).
    Raises ValueError for anything but a PE32 image with base relocations."""
    twin = bytearray(image)

    def field(offset, size):
        if offset < 0 or offset + size > len(twin):
            raise ValueError(f"the headers end before offset {offset:#x}")
        return int.from_bytes(twin[offset:offset + size], "little")

    def set_field(offset, size, value):
        field(offset, size)
        twin[offset:offset + size] = value.to_bytes(size, "little")

    if field(0, 2) != 0x5A4D:
        raise ValueError("no MZ signature")
    pe = field(_PE_POINTER, 4)
    if field(pe, 4) != 0x4550:
        raise ValueError("no PE signature")
    optional = pe + _OPTIONAL_HEADER
    if field(optional, 2) != 0x10B:
        raise ValueError("not a PE32 image")
    entry = _DIRECTORIES + 8 * _BASE_RELOCATION_DIRECTORY
    if (field(pe + _SIZE_OF_OPTIONAL_HEADER, 2) < entry + 8
            or field(optional + _NUMBER_OF_DIRECTORIES, 4) <= _BASE_RELOCATION_DIRECTORY
            or field(optional + entry + 4, 4) == 0):
        raise ValueError("no base relocations")
    characteristics = pe + _COFF_CHARACTERISTICS
    set_field(characteristics, 2, field(characteristics, 2) | _RELOCS_STRIPPED)
    dll_characteristics = optional + _DLL_CHARACTERISTICS
    set_field(dll_characteristics, 2, field(dll_characteristics, 2) & ~_DYNAMIC_BASE)
    set_field(optional + entry, 8, 0)
    return bytes(twin)


def _main(arguments):
    if len(arguments) != 3 or arguments[0] != "twin":
        sys.exit("usage: tarvix_test.py twin INPUT OUTPUT")
    with open(arguments[1], "rb") as f:
        image = f.read()
    try:
        twin = relocation_stripped_twin(image)
    except ValueError as error:
        sys.exit(f"tarvix_test.py: {arguments[1]}: {error}")
    with open(arguments[2], "wb") as f:
        f.write(twin)


if __name__ == "__main__":
    _main(sys.argv[1:])
