#!/bin/bash
# Wine's own 32-bit runtime DLLs patched by tarvix-cli (default mode), swapped
# into Wine's folder of builtin DLLs inside the virtual machine only (the
# overlay; the host's files are never touched).
# usage: runtime_dlls.sh patch CLI
#          patches each DLL into the work folder and lists the changed bytes
#          as sites ("dll rva") that the test program reads in memory
#        runtime_dlls.sh compare TEST_EXE
#          runs fpu_runtime_test.exe with the original DLLs and with the
#          patched ones and compares every result, byte for byte
set -u
work=/tmp/tarvix-runtime-dlls
builtin=/usr/lib/i386-linux-gnu/wine/i386-windows
dlls=(msvcrt ucrtbase crtdll msvcr70 msvcr71 msvcr80 msvcr90 msvcr100 msvcr110 msvcr120
      msvcrtd ntdll oleaut32)
fail() { echo "FAIL: $*"; exit 1; }

use() { # original|patched: copies that set of DLLs into Wine's folder
  # No Wine process keeps the other set mapped.
  wineserver -k 2>/dev/null
  for dll in "${dlls[@]}"; do
    cp "$work/$1/$dll.dll" "$builtin/$dll.dll" || fail "cannot swap $dll.dll"
  done
  bash "$(dirname "$0")/wine_keeper.sh"
}

case "$1" in
  patch)
    cli=$2
    rm -rf "$work"
    mkdir -p "$work/original" "$work/patched"
    : >"$work/sites.txt"
    for dll in "${dlls[@]}"; do
      cp "$builtin/$dll.dll" "$work/original/"
      "$cli" "$work/original/$dll.dll" "$work/patched/$dll.dll" >"$dll.log" 2>&1 ||
        { cat "$dll.log"; fail "tarvix-cli failed on $dll.dll"; }
      # cmp -l: 1-based offset, old and new byte in octal.
      cmp -l "$work/original/$dll.dll" "$work/patched/$dll.dll" >"$dll.changes"
      /usr/bin/python3 - "$work/original/$dll.dll" "$dll.dll" "$dll.changes" \
        >>"$work/sites.txt" <<'PY' || fail "cannot list the changed bytes of $dll.dll"
import sys, pefile
original, name, changes = sys.argv[1:]
pe = pefile.PE(original, fast_load=True)
for line in open(changes):
    offset, old, new = line.split()
    offset = int(offset) - 1
    if (int(old, 8), int(new, 8)) != (0x9B, 0x90):
        sys.exit(f"{name}: byte at {offset:#x} changed from {old} to {new} (octal)")
    print(name, format(pe.get_rva_from_offset(offset), "X"))
PY
      count=$(grep -c "^$dll.dll " "$work/sites.txt")
      echo "$dll.dll: $count FWAITs removed ($(grep '^Removed' "$dll.log"))"
      [ "$count" -gt 0 ] || fail "nothing removed in $dll.dll"
    done
    ;;
  compare)
    exe=$2
    [ -f "$work/sites.txt" ] || fail "the DLLs were not patched (see the check before)"
    use original
    wine "$exe" "$(winepath -w "$work/original.bin")" "$(winepath -w "$work/sites.txt")" \
      </dev/null 2>&1 | tr -d '\r' >original.txt
    status=${PIPESTATUS[0]}
    use patched
    wine "$exe" "$(winepath -w "$work/patched.bin")" "$(winepath -w "$work/sites.txt")" \
      </dev/null 2>&1 | tr -d '\r' >patched.txt
    patched_status=${PIPESTATUS[0]}
    use original
    echo "--- with the original DLLs (exit status $status)"
    cat original.txt
    echo "--- with the patched DLLs (exit status $patched_status)"
    cat patched.txt
    [ "$status" -eq 0 ] && [ "$patched_status" -eq 0 ] || fail "the test program failed"
    sites=$(wc -l <"$work/sites.txt")
    grep -qx "sites: $sites read, $sites hold 9B, 0 hold 90" original.txt ||
      fail "the original run did not see every original byte"
    grep -qx "sites: $sites read, 0 hold 9B, $sites hold 90" patched.txt ||
      fail "the patched run did not load every patched DLL"
    if ! cmp "$work/original.bin" "$work/patched.bin"; then
      echo "the first differing bytes (offset, original, patched, octal):"
      cmp -l "$work/original.bin" "$work/patched.bin" | head -n 20
      cp "$work/original.bin" "$work/patched.bin" .
      fail "the results differ (records of $(sed -n 's/^calls: //p' original.txt) calls; both kept here)"
    fi
    echo "ok: $(sed -n 's/^calls: //p' original.txt) calls give the same bytes" \
         "($(stat -c %s "$work/original.bin") bytes of results); the patched copies were loaded"
    ;;
  *) fail "unknown step $1" ;;
esac
