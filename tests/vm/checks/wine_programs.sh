#!/bin/bash
# Wine's own 32-bit programs (the list wine_programs/programs.sh) with the
# original runtime DLLs and with the patched ones: standard output, standard
# error and exit status must be the same bytes.
# usage: wine_programs.sh original
#          runs every program with the original DLLs, which must be in
#          Wine's folder; outputs kept in this folder
#        wine_programs.sh compare NAME
#          runs NAME with the patched DLLs, which must be in Wine's folder
#          (runtime_dlls.sh swap), and compares with its original run
#          (../wine_programs_original)
# Each program has TARVIX_VM_PROGRAM_LIMIT seconds (default 180): a hung one
# is stopped and reported with the Wine processes still running then.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/runtime_dlls_common.sh"
programs=$here/../wine_programs
work=/tmp/tarvix-wine-programs
limit=${TARVIX_VM_PROGRAM_LIMIT:-180}
step=$1
fail() { echo "FAIL: $*"; exit 1; }

# run_program FOLDER NAME COMMAND...: output in FOLDER/NAME.out, .err, .status
run_program() {
  local folder=$1 name=$2
  shift 2
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$programs/input/." "$work/"
  local started=$SECONDS
  (cd "$work" && exec timeout -k 5 "$limit" wine "$@") \
    </dev/null >"$folder/$name.out" 2>"$folder/$name.err"
  local status=$?
  echo "$status" >"$folder/$name.status"
  echo "$name: exit status $status after $((SECONDS - started)) s," \
       "$(wc -c <"$folder/$name.out") bytes of output, $(wc -c <"$folder/$name.err") of errors"
  if stopped "$folder/$name"; then
    echo "$name: stopped at the limit of $limit s; Wine's processes then:"
    wine_processes
  fi
}

# stopped FOLDER/NAME: that run hit its time limit (timeout's 124, or 137
# when it had to kill).
stopped() { grep -qxE '124|137' "$1.status"; }

case "$step" in
  original)
    [ "$(runtime_dlls_set)" = original ] || fail "Wine's folder does not hold the original DLLs"
    program() { # NAME TEXT COMMAND...
      local name=$1 text=$2
      shift 2
      run_program . "$name" "$@"
      grep -qF -- "$text" "$name.out" || { echo "$name: its output lacks \"$text\""; failed+=" $name"; }
    }
    failed=""
    source "$programs/programs.sh"
    [ -z "$failed" ] || fail "these programs did not do their work:$failed"
    echo "ok: every program ran with the original DLLs"
    ;;
  compare)
    wanted=$2 original=../wine_programs_original
    [ "$(runtime_dlls_set)" = patched ] ||
      fail "Wine's folder does not hold the patched DLLs (see vm_runtime_dlls_swapped)"
    program() { # NAME TEXT COMMAND...
      [ "$1" = "$wanted" ] || return 0
      local text=$2
      shift 2
      found=yes
      [ -f "$original/$wanted.status" ] ||
        fail "$wanted did not run with the original DLLs (see vm_wine_programs_original)"
      ! stopped "$original/$wanted" || fail "$wanted hung with the original DLLs"
      grep -qF -- "$text" "$original/$wanted.out" ||
        fail "$wanted's output with the original DLLs lacks \"$text\""
      echo "command: wine $*"
      run_program . "$wanted" "$@"
      ! stopped "$wanted" || fail "$wanted hung with the patched DLLs"
    }
    found=no
    source "$programs/programs.sh"
    [ $found = yes ] || fail "no program $wanted in wine_programs/programs.sh"
    echo "--- its output with the patched DLLs"
    tr -d '\r' <"$wanted.out"
    different=""
    for part in out err status; do
      cmp -s "$original/$wanted.$part" "$wanted.$part" || different+=" $part"
    done
    if [ -n "$different" ]; then
      echo "--- differences from the original run (original <, patched >)"
      for part in out err status; do diff "$original/$wanted.$part" "$wanted.$part"; done
      fail "$wanted prints something else with the patched DLLs (${different# })"
    fi
    echo "ok: $wanted's output, errors and exit status are the same bytes as with the original DLLs"
    ;;
  *) fail "unknown step $step" ;;
esac
