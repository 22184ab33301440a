#!/bin/bash
# The 32-bit tarvix-cli.exe against the Linux tarvix-cli, byte for byte, on
# the sample and real DLLs: each case runs both with the same arguments in a
# folder of its own holding the input under the same name (so the log's paths
# are the same text); exit status, standard output, standard error and the
# output file must be identical.
# usage: cli_matches_linux.sh linux LINUX_CLI SAMPLE FOLDER
#          on the host, before the boot: runs every case with the Linux
#          build, each into FOLDER/caseN (in the machine's emulation the
#          Linux build's runs would only cost time)
#        cli_matches_linux.sh windows WINDOWS_CLI SAMPLE FOLDER
#          in the machine: runs every case with tarvix-cli.exe here and
#          compares with the Linux build's run in FOLDER
set -u
side=$1 cli=$2 sample=$3 linux_runs=$4
source "$(dirname "${BASH_SOURCE[0]}")/../../support/wine_dlls.sh"
dlls=$wine_dlls
cases=(
  "$sample|x87demo.exe out.exe"
  "$sample|--strict x87demo.exe out.exe"
  "$sample|--headers x87demo.exe"
  "$dlls/msvcrt.dll|msvcrt.dll out.dll"
  "$dlls/msvcrt.dll|--unchecked msvcrt.dll out.dll"
  "$dlls/msvcrt.dll|--exports --decimal msvcrt.dll"
  "$dlls/oleaut32.dll|oleaut32.dll out.dll"
  "$dlls/ntdll.dll|--strict ntdll.dll out.dll"
  "$dlls/d3dx9_43.dll|--start \$400 --length 0x20000 d3dx9_43.dll out.dll"
  "$dlls/msvcrt.dll|--imports missing.dll"
)

# run_case INDEX RUNS: the case with this side's build, into RUNS/caseINDEX.
run_case() {
  local input=${cases[$1]%%|*} folder=$2/case$1/$side
  read -r -a args <<<"${cases[$1]#*|}"
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$input" "$folder/"
  if [ "$side" = linux ]; then
    (cd "$folder" && "$cli" "${args[@]}" >../$side.out 2>../$side.err; echo $? >../$side.status)
  else
    # Wine's output into files, never a pipe (see runtime_dlls.sh).
    (cd "$folder" && wine "$cli" "${args[@]}" >../$side.out 2>../$side.err </dev/null
     echo $? >../$side.status)
  fi
}

case "$side" in
  linux)
    rm -rf "$linux_runs"
    for index in "${!cases[@]}"; do run_case "$index" "$linux_runs"; done
    echo "ok: ${#cases[@]} cases run with the Linux build into $linux_runs"
    exit 0
    ;;
  windows) ;;
  *) echo "FAIL: unknown side $side"; exit 1 ;;
esac

[ -f "$linux_runs/case0/linux.status" ] ||
  { echo "FAIL: the Linux build's runs are missing (see vm_cli_linux_runs)"; exit 1; }
failed=0
for index in "${!cases[@]}"; do
  run_case "$index" .
  linux=$linux_runs/case$index windows=case$index
  read -r -a args <<<"${cases[$index]#*|}"
  different=""
  for part in status out err; do
    cmp -s "$linux/linux.$part" "$windows/windows.$part" || different+=" $part"
  done
  diff -r "$linux/linux" "$windows/windows" >/dev/null || different+=" files"
  if [ -n "$different" ]; then
    failed=1
    echo "DIFFERENT (${different# }): ${args[*]}"
    diff "$linux/linux.out" "$windows/windows.out" | head -n 10
    diff "$linux/linux.err" "$windows/windows.err" | head -n 5
  else
    echo "same: ${args[*]} (exit $(cat "$linux/linux.status"), $(wc -l <"$linux/linux.out") log lines)"
  fi
done
[ $failed -eq 0 ] || { echo "FAIL: tarvix-cli.exe differs from the Linux build"; exit 1; }
echo "ok: the 32-bit tarvix-cli.exe gives the same bytes, log and status as the Linux build"
