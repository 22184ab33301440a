#!/usr/bin/python3
"""tarvix-cli --report on real files, against the report's JSON Schema and an
independent PE parser.

A folder of Wine's 32-bit DLLs and programs (a spread of sizes), one of them
under a name that is not valid UTF-8, and a text file named .exe is patched
with --output-dir --report; one DLL alone with the one-file form's --report.
Each report must validate against packaging/tarvix-cli-report.schema.json
(python3-jsonschema), and agree with the files and with python3-pefile:
  - the PE kind (PE32/PE32+, EXE/DLL, base relocations) is pefile's;
  - every candidate's RVA is pefile's for its file offset;
  - a removed candidate is 9B in the input and 90 in the output, a kept one
    9B in both, and nothing else changed except the PE checksum;
  - the counts add up, per file and in the totals;
  - the non-UTF-8 path reads back, through os.fsencode, as the file's name;
  - the log's "Found" and "Kept FWAIT" lines are the candidates, in order.

Usage: report_check.py TARVIX_CLI SCHEMA
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tarvix_test  # noqa: E402

pefile = tarvix_test.import_pefile()
try:
    import jsonschema
except ImportError:
    sys.exit(f"FAIL: {sys.executable} cannot import jsonschema; install python3-jsonschema")

NAMES = 12
KNOWN = ["msvcrt.dll", "d3dx9_36.dll", "msvcr100.dll"]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def pe_kind(pe):
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size != 0 \
        if len(pe.OPTIONAL_HEADER.DATA_DIRECTORY) > 5 else False
    return {"format": "PE32+" if pe.OPTIONAL_HEADER.Magic == 0x20B else "PE32",
            "type": "DLL" if pe.FILE_HEADER.Characteristics & 0x2000 else "EXE",
            "relocations": relocations}


def check_file(entry, log_lines):
    path = os.fsencode(entry["path"])
    scan = entry["scan"]
    label = os.fsdecode(path)
    original = open(path, "rb").read()
    if scan["size"] != len(original):
        fail(f"{label}: size {scan['size']}, the file holds {len(original)}")
    pe = pefile.PE(data=original, fast_load=True)
    if scan["pe"] != pe_kind(pe):
        fail(f"{label}: kind {scan['pe']}, pefile says {pe_kind(pe)}")
    patched = open(os.fsencode(entry["output"]), "rb").read()
    checksum = pe.OPTIONAL_HEADER.get_file_offset() + 64
    expected_changes = set()
    counts = dict.fromkeys(scan["kept_by_reason"], 0)
    lines = []
    for c in scan["candidates"]:
        offset = c["offset"]
        rva = pe.get_rva_from_offset(offset)
        if c["rva"] is not None and c["rva"] != rva:
            fail(f"{label}: candidate at {offset:#x}: RVA {c['rva']:#x}, pefile says {rva}")
        if original[offset] != 0x9B:
            fail(f"{label}: candidate at {offset:#x} is no 9B")
        if c["removed"]:
            expected_changes.add(offset)
            lines.append("Found " + c["instruction"])
        else:
            counts[c["reason"]] += 1
            lines.append(f"Kept FWAIT at ${offset:08X} after {c['instruction']}: {c['reason_text']}")
    changed = {i for i in range(len(original)) if original[i] != patched[i]} - set(range(checksum, checksum + 4))
    if changed != expected_changes:
        fail(f"{label}: changed {len(changed)} bytes, the report removes {len(expected_changes)}")
    if counts != scan["kept_by_reason"] or sum(counts.values()) != scan["kept"]:
        fail(f"{label}: kept counts {scan['kept_by_reason']}, the candidates give {counts}")
    if len(expected_changes) != scan["removed"]:
        fail(f"{label}: removed {scan['removed']}, the candidates give {len(expected_changes)}")
    if lines != log_lines:
        fail(f"{label}: the log's candidate lines differ from the report's")
    return scan["removed"], scan["kept"]


def log_lines_by_file(log):
    """{input path: its "Found" and "Kept FWAIT" lines}, from the whole log."""
    by_file, current = {}, None
    for line in log.split(b"\n"):
        if line.startswith(b"Reading input file: "):
            current = by_file.setdefault(line[len(b"Reading input file: "):], [])
        elif current is not None and (line.startswith(b"Found ") or line.startswith(b"Kept FWAIT at ")):
            current.append(line.decode())
    return by_file


def check_report(report, log, schema):
    try:
        jsonschema.validate(report, schema, cls=jsonschema.Draft202012Validator)
    except jsonschema.ValidationError as error:
        fail(f"the report does not fit the schema: {error.message} at {list(error.absolute_path)}")
        return
    by_file = log_lines_by_file(log)
    removed = kept = 0
    for entry in report["files"]:
        if entry["state"] != "done":
            continue
        got = check_file(entry, by_file.get(os.fsencode(entry["path"]), []))
        removed, kept = removed + got[0], kept + got[1]
    totals = report["totals"]
    if (totals["removed"], totals["kept"]) != (removed, kept):
        fail(f"totals {totals['removed']} removed, {totals['kept']} kept; the files add up to {removed}, {kept}")
    if totals["files"] != len(report["files"]):
        fail(f"totals count {totals['files']} files, the report lists {len(report['files'])}")
    print(f"{totals['done']} files checked: {removed} candidates removed, {kept} kept")


def main():
    cli, schema_path = sys.argv[1:3]
    schema = json.load(open(schema_path))
    jsonschema.Draft202012Validator.check_schema(schema)
    dlls = [os.path.join(tarvix_test.WINE_DLLS, name) for name in sorted(os.listdir(tarvix_test.WINE_DLLS))
            if name.endswith((".dll", ".exe"))]
    chosen = tarvix_test.spread([p for p in dlls if tarvix_test.is_pe32(p)], NAMES)
    # Removed and kept candidates of each kind of reason the check gives on them.
    known = [os.path.join(tarvix_test.WINE_DLLS, name) for name in KNOWN]
    chosen = sorted(set(chosen) | {p for p in known if os.path.exists(p)})
    with tempfile.TemporaryDirectory(prefix="tarvix-report-") as tmp:
        folder = os.path.join(tmp, "program")
        os.mkdir(folder)
        for path in chosen:
            shutil.copy(path, folder)
        # A name in Latin-1, as an old archive unpacks it: not UTF-8.
        shutil.copy(chosen[0], os.path.join(os.fsencode(folder), b"caf\xe9.dll"))
        with open(os.path.join(folder, "readme.exe"), "w") as f:
            f.write("not a program\n")
        report_path = os.path.join(tmp, "report.json")
        run = tarvix_test.run_cli(cli, ["--output-dir", os.path.join(tmp, "out"), "--report", report_path,
                                        folder], text=False, timeout=600)
        if run.returncode != 0:
            fail(f"the run ended with status {run.returncode}: {run.stderr.decode(errors='replace')}")
        report = json.load(open(report_path, encoding="utf-8"))
        paths = {os.fsencode(entry["path"]) for entry in report["files"]}
        if os.path.join(os.fsencode(folder), b"caf\xe9.dll") not in paths:
            fail("the non-UTF-8 name does not read back through os.fsencode")
        states = {os.path.basename(entry["path"]): entry["state"] for entry in report["files"]}
        if states.get("readme.exe") != "skipped":
            fail(f"readme.exe: {states.get('readme.exe')}, not skipped")
        check_report(report, run.stdout, schema)

        single = os.path.join(tmp, "single.json")
        one = next((p for p in chosen if p.endswith("msvcrt.dll")), chosen[0])
        run = tarvix_test.run_cli(cli, ["--report", single, one, os.path.join(tmp, "one.dll")], text=False)
        report = json.load(open(single, encoding="utf-8"))
        if report["files"][0]["output"] != os.path.join(tmp, "one.dll"):
            fail(f"the one-file report's output is {report['files'][0]['output']}")
        check_report(report, run.stdout, schema)
        print(f"{len(chosen) + 1} files and one alone: reports fit the schema and the files")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
