#!/bin/bash
# Inno Setup, real Delphi programs, patched by tarvix-cli and run for real:
# its compiler compiles tests/vm/inno_setup/numbers.iss, and the installer it
# makes installs silently and writes the numbers its script computes.
#
# A set names one version of the five Delphi files (sets/NAME/ in FOLDER):
#   original             as Inno Setup ships them
#   relocated_MODE       each patched in MODE (default or strict); they all
#                        have base relocations
#   twin_MODE            the relocation-stripped twins of the programs
#                        (ISCC.exe, Setup.e32, SetupLdr.e32) patched in MODE,
#                        with the DLLs of relocated_MODE (a DLL's twin could
#                        not load where its base is taken)
#   false_fwait          relocated_default with one byte more changed in
#                        ISCmplr.dll by --unchecked: a 9B that is no FWAIT
# A run takes the compiler (ISCC.exe, ISCmplr.dll, ISPP.dll) from one set and
# the installer's programs (Setup.e32, SetupLdr.e32) from another.
#
# usage: inno_setup.sh prepare CLI CACHE FOLDER
#          on the host, before the boot: fetches Inno Setup into CACHE
#          (skipped, 77, when the registry cannot be reached) and makes the
#          sets in FOLDER with the Linux tarvix-cli
#        inno_setup.sh run COMPILER SETUP FOLDER
#          in the machine: compiles with the compiler of the set COMPILER and
#          the installer programs of the set SETUP, installs, and compares
#          with the run of the original set (both "original"), which comes
#          first and is kept as the reference: the compiler's messages and
#          exit status, the installer numbers-setup.exe (the same bytes when
#          SETUP is original: then its install is the reference's), and the
#          installed files, numbers file included
#        inno_setup.sh broken COMPILER FOLDER
#          in the machine: the compiler of the set COMPILER must die, which
#          shows that the runs would see a broken one
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$here/../inno_setup
support=$here/../../support
fail() { echo "FAIL: $*"; exit 1; }

compiler_files=(ISCC.exe ISCmplr.dll ISPP.dll)
setup_files=(Setup.e32 SetupLdr.e32)
programs=(ISCC.exe Setup.e32 SetupLdr.e32)
modes=(default strict)
# The 9B of false_fwait: it follows an FSUBR ST(0),ST(0) that a linear
# reading finds inside other code, and the default mode keeps it.
readonly false_fwait=0x11DD25 false_fwait_log="Kept FWAIT at \$0011DD25 after FSUBR ST(0),ST(0): "

# patch CLI MODE INPUT OUTPUT LOG [OPTION...]: tarvix-cli over its default
# range, or as the options say.
patch() {
  local cli=$1 mode=$2 input=$3 output=$4 log=$5 flags=()
  shift 5
  [ "$mode" = default ] || flags=("--$mode")
  "$cli" "${flags[@]}" "$@" "$input" "$output" >"$log" 2>&1 ||
    { cat "$log"; fail "tarvix-cli failed on $input ($mode)"; }
}

# removed LOG: the number of FWAITs the run logged as removed.
removed() { sed -n 's/^Removed \([0-9]*\) FWAITs\.$/\1/p' "$1"; }

prepare() {
  local cli=$1 cache=$2 folder=$3 bin status=0
  rm -rf "$folder"
  mkdir -p "$folder/logs" "$folder/twins"
  bin=$(bash "$support/fetch_inno_setup.sh" "$cache" 2>"$folder/fetch.log") || status=$?
  cat "$folder/fetch.log"
  if [ $status -eq 77 ]; then
    cp "$folder/fetch.log" "$folder/skipped"
    exit 77
  fi
  [ $status -eq 0 ] || fail "cannot fetch Inno Setup"
  ln -s "$bin" "$folder/bin"
  local sets=$folder/sets logs=$folder/logs file mode
  mkdir -p "$sets/original"
  for file in "${compiler_files[@]}" "${setup_files[@]}"; do
    cp "$bin/$file" "$sets/original/"
    for mode in "${modes[@]}"; do
      mkdir -p "$sets/relocated_$mode"
      patch "$cli" "$mode" "$bin/$file" "$sets/relocated_$mode/$file" "$logs/relocated_$mode-$file"
      # Today's build removes FWAITs in every relocated file, in both modes.
      [ "$(removed "$logs/relocated_$mode-$file")" -gt 0 ] || fail "tarvix-cli ($mode) removed nothing in $file"
    done
  done
  for file in "${programs[@]}"; do
    /usr/bin/python3 "$support/tarvix_test.py" twin "$bin/$file" "$folder/twins/$file" ||
      fail "cannot make the twin of $file"
    for mode in "${modes[@]}"; do
      mkdir -p "$sets/twin_$mode"
      patch "$cli" "$mode" "$folder/twins/$file" "$sets/twin_$mode/$file" "$logs/twin_$mode-$file"
    done
  done
  for mode in "${modes[@]}"; do
    for file in ISCmplr.dll ISPP.dll; do cp "$sets/relocated_$mode/$file" "$sets/twin_$mode/"; done
  done

  grep -qF "$false_fwait_log" "$logs/relocated_default-ISCmplr.dll" ||
    fail "the default mode no longer keeps the 9B at $false_fwait in ISCmplr.dll"
  mkdir -p "$sets/false_fwait"
  cp "$sets/relocated_default/"* "$sets/false_fwait/"
  patch "$cli" unchecked "$sets/relocated_default/ISCmplr.dll" "$sets/false_fwait/ISCmplr.dll" \
    "$logs/false_fwait-ISCmplr.dll" --start $((false_fwait - 1)) --length 1
  [ "$(removed "$logs/false_fwait-ISCmplr.dll")" = 1 ] || fail "--unchecked did not change the 9B at $false_fwait"

  for log in "$logs"/*; do
    echo "$(basename "$log"): $(grep -E '^(Removed|Kept) [0-9]' "$log" | tr '\n' ' ')"
  done
  touch "$folder/ready"
  echo "ok: the sets are in $folder/sets"
}

# The run's work in the machine's tmpfs: Wine must not load programs from the
# results share, whose reads can come back short (their code then reads as
# zeros), and the reference stays there for the later runs.
work=/tmp/tarvix-inno
reference=$work/reference
installer=$work/script/output/numbers-setup.exe
readonly app='C:\tarvix-inno'
app_folder=${WINEPREFIX:-}/drive_c/tarvix-inno
limit=${TARVIX_VM_PROGRAM_LIMIT:-300}

# ready FOLDER: ends a check as skipped when Inno Setup could not be fetched.
ready() {
  if [ -f "$1/skipped" ]; then
    echo "SKIPPED: Inno Setup could not be fetched: $(cat "$1/skipped")"
    exit 77
  fi
  [ -f "$1/ready" ] || fail "the sets were not made (see vm_inno_setup_patched)"
}

# stage COMPILER SETUP FOLDER: the compiler's folder (the package's bin with
# the sets' files) and the script's, its inputs with a fixed time (the
# preprocessor writes it).
stage() {
  rm -rf "$work/compiler" "$work/script"
  mkdir -p "$work/compiler" "$work/script"
  cp -r "$3/bin/." "$work/compiler/"
  local file
  for file in "${compiler_files[@]}"; do cp "$3/sets/$1/$file" "$work/compiler/"; done
  for file in "${setup_files[@]}"; do cp "$3/sets/$2/$file" "$work/compiler/"; done
  cp -r "$source_dir/numbers.iss" "$source_dir/input" "$work/script/"
  find "$work/script/input" -exec touch -d '2024-02-29 12:34:56' {} +
}

# compile: the compiler's messages in messages.txt (its compile time taken
# out), its errors in compile.err, its exit status in compile.status.
compile() {
  (cd "$work/script" && timeout -k 5 "$limit" wine ../compiler/ISCC.exe numbers.iss) \
    </dev/null >compile.out 2>compile.raw
  echo $? >compile.status
  tr -d '\r' <compile.raw >compile.err
  tr -d '\r' <compile.out | sed -E 's/^(Successful compile) \([0-9.,]+ sec\)/\1 (time)/' >messages.txt
  rm -f compile.out compile.raw
}

# install: the installer run silently into C:\tarvix-inno; its exit status
# in setup.status, its log in setup.log.
install() {
  rm -rf "$app_folder" "$WINEPREFIX/drive_c/tarvix-inno-setup.log"
  (cd "$work" && timeout -k 5 "$limit" wine "$installer" /VERYSILENT /SUPPRESSMSGBOXES \
     /NORESTART "/DIR=$app" '/LOG=C:\tarvix-inno-setup.log') </dev/null >setup.out 2>&1
  echo $? >setup.status
  tr -d '\r' <"$WINEPREFIX/drive_c/tarvix-inno-setup.log" >setup.log 2>/dev/null
  [ "$(cat setup.status)" = 0 ] || { cat setup.log; fail "the installer exits with status $(cat setup.status)"; }
}

# changed_bytes A B [LIMIT]: lines "offset old new" (cmp -l, octal bytes) of
# the bytes that differ (up to offset LIMIT), sorted as text.
changed_bytes() {
  cmp -l "$1" "$2" 2>/dev/null | awk -v limit="${3:-0}" 'limit == 0 || $1 <= limit { print $1, $2, $3 }' | sort
}

# removed_fwaits CHANGES: the lines of the bytes changed from 9B to 90.
removed_fwaits() { grep ' 233 220$' "$1"; }

# carries_fwaits CHANGES FILE_CHANGES: every FWAIT removed in a file of the
# set (FILE_CHANGES) is removed where the compiler copied that file into its
# output (CHANGES), at the same offset.
carries_fwaits() { [ -z "$(removed_fwaits "$2" | comm -23 - "$1")" ]; }

# compare_installed: the installed folder against the reference's. The
# uninstaller is Setup.e32 as it ran, so it differs from the reference's by
# every FWAIT removed in the set's Setup.e32 (setup_e32.changes) and by no
# byte that does not differ there too (the compiler sets some header fields
# itself). The uninstall log records the time of the install.
compare_installed() {
  local name different=""
  diff <(cd "$reference/installed" && find . | sort) <(cd "$app_folder" && find . | sort) ||
    fail "the installed files are not the reference's"
  while read -r name; do
    case "$name" in
      ./unins000.exe)
        changed_bytes "$reference/installed/$name" "$app_folder/$name" >uninstaller.changes
        if [ -n "$(comm -13 setup_e32.changes uninstaller.changes)" ] ||
           ! carries_fwaits uninstaller.changes setup_e32.changes; then
          different+=" $name"
        fi
        ;;
      ./unins000.dat)
        /usr/bin/python3 "$source_dir/uninstall_log.py" "$reference/installed/$name" "$app_folder/$name" ||
          different+=" $name"
        ;;
      *) cmp "$reference/installed/$name" "$app_folder/$name" || different+=" $name" ;;
    esac
  done < <(cd "$app_folder" && find . -type f | sort)
  [ -z "$different" ] || { cp -r "$app_folder" installed; fail "installed files differ:$different (kept here)"; }
}

reference_run() {
  cat messages.txt compile.err
  install
  [ -f "$app_folder/numbers.txt" ] || { cat setup.log; fail "the installer wrote no numbers.txt"; }
  tr -d '\r' <"$app_folder/numbers.txt" >numbers.txt
  echo "--- numbers.txt"
  cat numbers.txt
  diff "$source_dir/numbers.expected" numbers.txt ||
    fail "the original installer's numbers are not those of tests/vm/inno_setup/numbers.expected"
  mkdir -p "$reference"
  cp messages.txt compile.err "$installer" "$reference/"
  cp -r "$app_folder" "$reference/installed"
  touch "$reference/ready"
  echo "ok: the original compiler and installer work; their results are the reference"
}

run() {
  local compiler=$1 setup=$2 folder=$3
  ready "$folder"
  if [ "$compiler" = original ] && [ "$setup" = original ]; then
    rm -rf "$work"
  else
    [ -f "$reference/ready" ] || fail "the original set did not run (see vm_inno_setup_original)"
  fi
  stage "$compiler" "$setup" "$folder"
  compile
  echo "the compiler of the set $compiler, the installer's programs of the set $setup:" \
       "the compiler's exit status $(cat compile.status)"
  [ "$(cat compile.status)" = 0 ] || { cat messages.txt compile.err; fail "the compiler failed"; }
  [ -f "$installer" ] || fail "the compiler made no $(basename "$installer")"
  if [ "$compiler/$setup" = original/original ]; then
    reference_run
    return
  fi

  if ! cmp -s "$reference/messages.txt" messages.txt || ! cmp -s "$reference/compile.err" compile.err; then
    diff "$reference/messages.txt" messages.txt
    diff "$reference/compile.err" compile.err
    fail "the compiler's output is not the original's"
  fi
  echo "same: the compiler's messages ($(wc -l <messages.txt) lines) and exit status"

  local different=no
  if [ "$setup" = original ]; then
    if cmp "$reference/$(basename "$installer")" "$installer"; then
      echo "ok: the installer is the original compiler's, byte for byte ($(stat -c %s "$installer") bytes):" \
           "it installs as the reference's did"
      return
    fi
    cp "$installer" .
    echo "the installer differs from the original compiler's (kept here); its install:"
    different=yes
  else
    # SetupLdr.e32, as the compiler prepared it, starts the installer.
    local loader=$folder/sets/$setup/SetupLdr.e32
    changed_bytes "$folder/sets/original/SetupLdr.e32" "$loader" >setupldr_e32.changes
    changed_bytes "$reference/$(basename "$installer")" "$installer" "$(stat -c %s "$loader")" >installer.changes
    carries_fwaits installer.changes setupldr_e32.changes ||
      fail "the installer lacks FWAITs removed in the set's SetupLdr.e32"
    echo "same: the installer starts with the set's SetupLdr.e32" \
         "($(removed_fwaits setupldr_e32.changes | wc -l) FWAITs removed)"
  fi

  changed_bytes "$folder/sets/original/Setup.e32" "$folder/sets/$setup/Setup.e32" >setup_e32.changes
  install
  if ! cmp "$reference/installed/numbers.txt" "$app_folder/numbers.txt"; then
    diff <(tr -d '\r' <"$reference/installed/numbers.txt") <(tr -d '\r' <"$app_folder/numbers.txt")
    fail "the installer wrote other numbers than the original's"
  fi
  echo "same: numbers.txt ($(wc -l <"$app_folder/numbers.txt") lines)"
  compare_installed
  echo "same: the installed files ($(cd "$app_folder" && find . -type f | wc -l)), but for the uninstaller's" \
       "$(removed_fwaits setup_e32.changes | wc -l) FWAITs removed in the set's Setup.e32"
  [ $different = no ] || fail "the installer is not the original compiler's"
  echo "ok: the installer made with the set's programs installs as the original does"
}

broken() {
  local compiler=$1 folder=$2
  ready "$folder"
  stage "$compiler" original "$folder"
  compile
  echo "the compiler of the set $compiler: exit status $(cat compile.status)"
  [ "$(cat compile.status)" != 0 ] || fail "the compiler with a broken file still compiles"
  grep -h -m 1 'Access violation' messages.txt compile.err ||
    { cat messages.txt compile.err; fail "the compiler failed otherwise than by the broken file"; }
  echo "ok: the compiler with one 9B that is no FWAIT changed dies, as the runs would see"
}

case "${1:-}" in
  prepare) prepare "$2" "$3" "$4" ;;
  run) run "$2" "$3" "$4" ;;
  broken) broken "$2" "$3" ;;
  *) fail "unknown step ${1:-}" ;;
esac
