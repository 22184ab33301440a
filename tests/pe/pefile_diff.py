#!/usr/bin/python3
"""Compares the PE reader's listings (printed by pe_dump) with Debian's
python3-pefile on real 32-bit Windows DLLs and programs.

Usage: /usr/bin/python3 pefile_diff.py PE_DUMP [FILE...]

Without FILE arguments it takes the i686 mingw-w64 runtime DLLs and a spread
of Wine's 32-bit DLLs and programs. It fails with a clear message when pefile
or the files are missing.

Where the reader knowingly differs from the format, the comparison follows
the reader's rule:
  * One delta per directory: every RVA of the import (export) directory is
    converted through the section holding the directory itself. pefile
    converts each RVA through its own section. The files are checked to keep
    their tables and names in the directory's section, so both agree; a file
    that does not is reported, not silently passed.
  * The optional header is always read as the 224-byte PE32 header; the files
    here are all PE32 (checked).
  * Libraries whose names are equal ignoring ASCII case are merged into the
    first spelling, their entries concatenated in descriptor order. pefile
    keeps one entry per descriptor.
  * Libraries and export lines are sorted ignoring case (A-Z folded to a-z,
    then unsigned bytes); pefile keeps file order and ordinal order.
  * Only named exports are listed; pefile lists ordinal-only exports too.
"""
import glob
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

MINGW_DIR = tarvix_test.mingw_gcc_folder("win32")
WINE_DIR = tarvix_test.WINE_DLLS
WINE_SAMPLE = 40  # Wine files taken, spread over the range of sizes

pefile = tarvix_test.import_pefile()

MACHINES = {
    0x014C: "Intel 80386", 0x014D: "Intel 80486", 0x014E: "Intel Pentium",
    0x0160: "MIPS R3000 (Big Endian)?", 0x0162: "MIPS Mark I (R2000, R3000)",
    0x0163: "MIPS Mark II (R6000)", 0x0166: "MIPS Mark III (R4000)", 0x0168: "MIPS R10000",
    0x0184: "DEC Alpha XP", 0x01F0: "Power PC", 0x0268: "Motorola 68000", 0x0290: "PA RISC",
}
SUBSYSTEMS = {
    1: "Native, no subsystem required", 2: "Windows GUI subsystem required",
    3: "Windows console subsystem required", 5: "OS/2 console subsystem required",
    7: "POSIX console subsystem required",
}
DLL_BITS = [
    (0x1, "Per-process library initialization"), (0x2, "Per-process library termination"),
    (0x4, "Per-thread library initialization"), (0x8, "Per-thread library termination"),
]
LOADER_FLAGS = {0: "No flags set", 1: "Invoke a breakpoint before starting process",
                2: "Invoke a debugger after process has been loaded"}

DOS_FIELDS = [
    ("Magic number", "e_magic"), ("Bytes on last page of file", "e_cblp"),
    ("Pages in file", "e_cp"), ("Relocations", "e_crlc"),
    ("Size of header in paragraphs", "e_cparhdr"), ("Minimum extra paragraphs", "e_minalloc"),
    ("Maximum extra paragraphs", "e_maxalloc"), ("Initial (relative) SS value", "e_ss"),
    ("Initial SP value", "e_sp"), ("Checksum", "e_csum"), ("Initial IP value", "e_ip"),
    ("Initial (relative) CS value", "e_cs"), ("File address of relocation table", "e_lfarlc"),
    ("Overlay number", "e_ovno"), ("OEM identifier", "e_oemid"),
    ("OEM information", "e_oeminfo"), ("PE header address", "e_lfanew"),
]
FILE_FIELDS = [
    ("Number of sections", "NumberOfSections"), ("Time/Date stamp", "TimeDateStamp"),
    ("Address of symbol table", "PointerToSymbolTable"), ("Number of symbols", "NumberOfSymbols"),
    ("Size of optional header", "SizeOfOptionalHeader"), ("Characteristics", "Characteristics"),
]
OPTIONAL_FIELDS = [
    ("Magic", "Magic"), ("Major linker version", "MajorLinkerVersion"),
    ("Minor linker version", "MinorLinkerVersion"), ("Size of Code", "SizeOfCode"),
    ("Size of initialized data", "SizeOfInitializedData"),
    ("Size of uninitialized data", "SizeOfUninitializedData"),
    ("Address of entry point", "AddressOfEntryPoint"), ("Base of code", "BaseOfCode"),
    ("Base of data", "BaseOfData"), ("Image base", "ImageBase"),
    ("Section alignment", "SectionAlignment"), ("File alignment", "FileAlignment"),
    ("Major OS version", "MajorOperatingSystemVersion"),
    ("Minor OS version", "MinorOperatingSystemVersion"),
    ("Major image version", "MajorImageVersion"), ("Minor image version", "MinorImageVersion"),
    ("Major subsystem version", "MajorSubsystemVersion"),
    ("Minor subsystem version", "MinorSubsystemVersion"), ("Reserved, not used", "Reserved1"),
    ("Size of image", "SizeOfImage"), ("Size of headers", "SizeOfHeaders"),
    ("CRC Checksum", "CheckSum"), ("Size of stack reserve", "SizeOfStackReserve"),
    ("Size of stack commit", "SizeOfStackCommit"), ("Size of heap reserve", "SizeOfHeapReserve"),
    ("Size of heap commit", "SizeOfHeapCommit"),
    ("Number of entries in data directory", "NumberOfRvaAndSizes"),
]


def hex16(value):
    return "%016X" % (value & 0xFFFFFFFF)


def sort_key(text):
    """The reader's collation: ASCII letters folded to lower case, then bytes."""
    return text.encode("latin-1").lower()


def expected_header_lines(pe):
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    lines = ["Machine\t" + MACHINES.get(fh.Machine, "Unknown CPU")]
    lines += ["%s\t%s" % (label, hex16(getattr(fh, attr))) for label, attr in FILE_FIELDS]
    numbers = {label: hex16(getattr(oh, attr)) for label, attr in OPTIONAL_FIELDS}
    for label, _ in OPTIONAL_FIELDS:
        lines.append("%s\t%s" % (label, numbers[label]))
        if label == "CRC Checksum":
            if oh.Subsystem in SUBSYSTEMS:
                lines.append("Subsystem\t" + SUBSYSTEMS[oh.Subsystem])
            lines += ["DLL Characteristics\t" + text for bit, text in DLL_BITS if oh.DllCharacteristics & bit]
        if label == "Size of heap commit":
            lines.append("Loader Flags\t" + LOADER_FLAGS.get(oh.LoaderFlags, hex16(oh.LoaderFlags)))
    return lines


def section_of(pe, rva):
    """The first section whose [VirtualAddress, +VirtualSize) holds rva."""
    for section in pe.sections:
        if section.VirtualAddress <= rva < section.VirtualAddress + section.Misc_VirtualSize:
            return section
    return None


def check_same_section(pe, directory_rva, rvas, what, notes):
    home = section_of(pe, directory_rva)
    strays = [rva for rva in rvas if section_of(pe, rva) is not home]
    if strays:
        notes.append("%s: %d RVAs outside the directory's section (one delta per directory)" % (what, len(strays)))
    return not strays


def expected_imports(pe, notes):
    if not hasattr(pe, "DIRECTORY_ENTRY_IMPORT"):
        return []
    rvas = []
    merged = {}  # folded name -> [first spelling, entries]
    order = []
    for descriptor in pe.DIRECTORY_ENTRY_IMPORT:
        name = descriptor.dll.decode("latin-1")
        rvas.append(descriptor.struct.Name)
        key = name.encode("latin-1").lower()
        if key not in merged:
            merged[key] = [name, []]
            order.append(key)
        for imp in descriptor.imports:
            if imp.import_by_ordinal:
                merged[key][1].append(("", imp.ordinal))
            else:
                rvas.append(imp.hint_name_table_rva)
                merged[key][1].append((imp.name.decode("latin-1"), imp.hint))
    check_same_section(pe, pe.OPTIONAL_HEADER.DATA_DIRECTORY[1].VirtualAddress, rvas, "imports", notes)
    lines = []
    for key in sorted(order):
        name, entries = merged[key]
        lines.append(name)
        lines += ["\t%s\t%s" % (entry, hex16(value)) for entry, value in entries]
    return lines


def expected_exports(pe, notes):
    if not hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        return []
    directory = pe.DIRECTORY_ENTRY_EXPORT
    named = [s for s in directory.symbols if s.name is not None]
    table = directory.struct
    rvas = [table.AddressOfFunctions, table.AddressOfNames, table.AddressOfNameOrdinals]
    check_same_section(pe, pe.OPTIONAL_HEADER.DATA_DIRECTORY[0].VirtualAddress, rvas, "exports", notes)
    lines = ["%s\t%s\t%s" % (s.name.decode("latin-1"), hex16(s.ordinal), hex16(s.address)) for s in named]
    return lines


def expected_scan_start(pe):
    """The file offset of the code: BaseOfCode through the section holding it,
    checked against pefile's own view of that section's data."""
    base = pe.OPTIONAL_HEADER.BaseOfCode
    section = section_of(pe, base)
    if section is None:
        return base, None
    start = base - section.VirtualAddress + section.PointerToRawData
    assert pe.get_offset_from_rva(base) == start
    return start, section


def parse_dump(text):
    parts, current = {}, None
    for line in text.split("\n")[:-1]:
        if line.startswith("== "):
            current = line[3:]
            parts[current] = []
        else:
            parts[current].append(line)
    return parts


def compare(dump, path, totals):
    """Returns a list of differences for one file (empty when they agree)."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    if pe.OPTIONAL_HEADER.Magic != 0x10B or pe.FILE_HEADER.SizeOfOptionalHeader != 224:
        return ["not a PE32 file with a 224-byte optional header; choose another"]
    result = subprocess.run([dump, path], capture_output=True, text=True, encoding="latin-1")
    if result.returncode != 0:
        return ["pe_dump failed: " + result.stderr.strip()]
    got = parse_dump(result.stdout)
    notes = []
    problems = []

    def same(part, expected, ordered=True):
        actual = got.get(part, [])
        totals[part] = totals.get(part, 0) + len(expected)
        if not ordered:
            if actual != sorted(actual, key=sort_key):
                problems.append("%s: not sorted ignoring case" % part)
            actual, expected = sorted(actual), sorted(expected)
        if actual != expected:
            extra = [l for l in actual if l not in expected][:3]
            missing = [l for l in expected if l not in actual][:3]
            problems.append("%s differ (%d vs %d lines); ours only: %r; pefile only: %r"
                            % (part, len(actual), len(expected), extra, missing))

    same("dos", ["%s\t%s" % (label, hex16(getattr(pe.DOS_HEADER, attr))) for label, attr in DOS_FIELDS])
    same("headers", expected_header_lines(pe))
    same("imports", expected_imports(pe, notes))
    same("exports", expected_exports(pe, notes), ordered=False)
    start, section = expected_scan_start(pe)
    scan = got.get("scan range", [""])[0]
    if scan != "%08X\t%08X" % (start, pe.OPTIONAL_HEADER.SizeOfCode):
        problems.append("scan range %r, expected start %08X" % (scan, start))
    if section is not None:
        with open(path, "rb") as f:
            f.seek(start)
            head = f.read(64)
        if not section.get_data().startswith(head):
            problems.append("scan start is not where the code section's data begins")
    return problems + ["note: " + n for n in notes]


def default_files():
    mingw = sorted(glob.glob(os.path.join(MINGW_DIR, "*.dll")))
    wine = sorted(glob.glob(os.path.join(WINE_DIR, "*.dll")) + glob.glob(os.path.join(WINE_DIR, "*.exe")))
    if not mingw:
        sys.exit("FAIL: no DLLs in %s; install gcc-mingw-w64-i686" % MINGW_DIR)
    if len(wine) < WINE_SAMPLE:
        sys.exit("FAIL: fewer than %d files in %s; install wine32:i386 (dpkg --add-architecture i386)"
                 % (WINE_SAMPLE, WINE_DIR))
    return mingw + tarvix_test.spread(wine, WINE_SAMPLE)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    dump = sys.argv[1]
    files = sys.argv[2:] or default_files()
    failed = 0
    totals = {}
    for path in files:
        problems = compare(dump, path, totals)
        print("%-4s %s (%d bytes)" % ("FAIL" if problems else "ok", path, os.path.getsize(path)))
        for p in problems:
            print("     " + p)
        failed += bool(problems)
    print("%d files compared, %d differ; lines compared: %s"
          % (len(files), failed, ", ".join("%s %d" % item for item in sorted(totals.items()))))
    if not sys.argv[2:] and (totals.get("imports", 0) == 0 or totals.get("exports", 0) == 0):
        print("FAIL: no import or no export lines were compared")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
