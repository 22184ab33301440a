#!/bin/bash
# Wine's own 32-bit runtime DLLs patched by tarvix-cli (default mode), swapped
# into Wine's folder of builtin DLLs inside the virtual machine only (the
# overlay; the host's files are never touched).
# usage: runtime_dlls.sh patch CLI FOLDER
#          on the host, before the boot: copies each DLL into FOLDER/original,
#          patches it into FOLDER/patched (same time stamps as the original)
#          and lists the changed bytes as sites ("dll rva", FOLDER/sites.txt)
#          that the test program reads in memory
#        runtime_dlls.sh original TEST_EXE FOLDER
#          runs fpu_runtime_test.exe with the original DLLs, which must be in
#          place; its results stay in the machine for the comparison
#        runtime_dlls.sh swap FOLDER
#          ends every Wine process, puts the patched copies in place and
#          starts Wine again
#        runtime_dlls.sh compare TEST_EXE FOLDER
#          runs fpu_runtime_test.exe with the patched DLLs and compares every
#          result with the original run's, byte for byte
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/runtime_dlls_common.sh"
results=/tmp/tarvix-runtime-dlls
fail() { echo "FAIL: $*"; exit 1; }

# A Linux path as Wine's drive Z: sees it (what `winepath -w` says, without
# starting a Windows program for it).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# run_test_program EXE FOLDER SET: fpu_runtime_test.exe's results in
# $results/SET.bin, its report in SET.txt here, its exit status in $status.
run_test_program() {
  mkdir -p "$results"
  # Into a file, not a pipe: a Wine service started meanwhile inherits the
  # program's standard error and would keep a pipe open for good.
  wine "$1" "$(windows_path "$results/$3.bin")" "$(windows_path "$2/sites.txt")" \
    </dev/null >"$3.raw" 2>&1
  status=$?
  tr -d '\r' <"$3.raw" >"$3.txt"
  echo "--- with the $3 DLLs (exit status $status)"
  cat "$3.txt"
  [ "$status" -eq 0 ] || fail "the test program failed"
}

case "$1" in
  patch)
    cli=$2 folder=$3
    rm -rf "$folder"
    mkdir -p "$folder/original" "$folder/patched" "$folder/logs"
    : >"$folder/sites.txt"
    for dll in "${runtime_dlls[@]}"; do
      original=$folder/original/$dll.dll patched=$folder/patched/$dll.dll log=$folder/logs/$dll
      cp --preserve=timestamps "$builtin/$dll.dll" "$original"
      "$cli" "$original" "$patched" >"$log.log" 2>&1 || { cat "$log.log"; fail "tarvix-cli failed on $dll.dll"; }
      touch -r "$original" "$patched"
      # cmp -l: 1-based offset, old and new byte in octal.
      cmp -l "$original" "$patched" >"$log.changes"
      /usr/bin/python3 - "$original" "$dll.dll" "$log.changes" \
        >>"$folder/sites.txt" <<'PY' || fail "cannot list the changed bytes of $dll.dll"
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
      count=$(grep -c "^$dll.dll " "$folder/sites.txt")
      echo "$dll.dll: $count FWAITs removed ($(grep '^Removed' "$log.log"))"
      [ "$count" -gt 0 ] || fail "nothing removed in $dll.dll"
    done
    ;;
  original)
    exe=$2 folder=$3
    [ -f "$folder/sites.txt" ] || fail "the DLLs were not patched (see vm_runtime_dlls_patched)"
    [ "$(runtime_dlls_set)" = original ] || fail "Wine's folder does not hold the original DLLs"
    rm -rf "$results"
    run_test_program "$exe" "$folder" original
    sites=$(wc -l <"$folder/sites.txt")
    grep -qx "sites: $sites read, $sites hold 9B, 0 hold 90" original.txt ||
      fail "the original run did not see every original byte"
    echo "ok: $(sed -n 's/^calls: //p' original.txt) calls recorded with the original DLLs"
    ;;
  swap)
    folder=$2
    [ -f "$folder/sites.txt" ] || fail "the DLLs were not patched (see vm_runtime_dlls_patched)"
    # No Wine process may keep the original set mapped, and the old wineserver
    # must be gone before the files change and a new session starts. -k asks
    # the server to end every process and itself, but returns after about 10 s
    # even when it has not (it then kills the server alone, which can happen
    # at the emulation's pace); -w waits for the server, the loop for the
    # rest.
    started=$SECONDS
    wineserver -k 2>/dev/null
    timeout 300 wineserver -w || fail "the wineserver did not end within 300 s"
    while [ -n "$(wine_processes)" ]; do
      [ $((SECONDS - started)) -lt 300 ] ||
        { wine_processes; fail "Wine's processes did not end within 300 s"; }
      sleep 0.5
    done
    echo "Wine ended in $((SECONDS - started)) s"
    # The copies keep the originals' time stamps: nothing in Wine's folder
    # looks newer than the prefix.
    for dll in "${runtime_dlls[@]}"; do
      cp --preserve=timestamps "$folder/patched/$dll.dll" "$builtin/$dll.dll" ||
        fail "cannot swap $dll.dll"
    done
    echo patched >"$runtime_dlls_set_file"
    started=$SECONDS
    bash "$here/wine_keeper.sh"
    timeout 300 wine cmd /c echo Wine is up </dev/null >ready.txt 2>&1
    grep -q '^Wine is up' ready.txt || fail "Wine did not start again within 300 s: $(cat ready.txt)"
    echo "ok: the patched DLLs are in place; Wine started again in $((SECONDS - started)) s"
    ;;
  compare)
    exe=$2 folder=$3
    [ -f "$results/original.bin" ] ||
      fail "no results of the original DLLs (see vm_runtime_dlls_original_run)"
    [ "$(runtime_dlls_set)" = patched ] ||
      fail "Wine's folder does not hold the patched DLLs (see vm_runtime_dlls_swapped)"
    run_test_program "$exe" "$folder" patched
    sites=$(wc -l <"$folder/sites.txt")
    grep -qx "sites: $sites read, 0 hold 9B, $sites hold 90" patched.txt ||
      fail "the patched run did not load every patched DLL"
    if ! cmp "$results/original.bin" "$results/patched.bin"; then
      echo "the first differing bytes (offset, original, patched, octal):"
      cmp -l "$results/original.bin" "$results/patched.bin" | head -n 20
      cp "$results/original.bin" "$results/patched.bin" .
      fail "the results differ (records of $(sed -n 's/^calls: //p' patched.txt) calls; both kept here)"
    fi
    echo "ok: $(sed -n 's/^calls: //p' patched.txt) calls give the same bytes" \
         "($(stat -c %s "$results/original.bin") bytes of results); the patched copies were loaded"
    ;;
  *) fail "unknown step $1" ;;
esac
