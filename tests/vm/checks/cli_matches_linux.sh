#!/bin/bash
# The 32-bit tarvix-cli.exe against the Linux tarvix-cli, byte for byte, on
# the sample and real DLLs: each case runs both with the same arguments in a
# folder of its own holding the input under the same name (so the log's paths
# are the same text); exit status, standard output, standard error and the
# output file must be identical.
# usage: cli_matches_linux.sh WINDOWS_CLI LINUX_CLI SAMPLE
set -u
windows_cli=$1 linux_cli=$2 sample=$3
dlls=/usr/lib/i386-linux-gnu/wine/i386-windows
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
failed=0
for index in "${!cases[@]}"; do
  input=${cases[$index]%%|*}
  read -r -a args <<<"${cases[$index]#*|}"
  for side in linux windows; do
    folder=case$index/$side
    mkdir -p "$folder"
    cp "$input" "$folder/"
    if [ $side = linux ]; then
      (cd "$folder" && "$linux_cli" "${args[@]}" >../$side.out 2>../$side.err; echo $? >../$side.status)
    else
      (cd "$folder" && wine "$windows_cli" "${args[@]}" >../$side.out 2>../$side.err </dev/null
       echo $? >../$side.status)
    fi
  done
  different=""
  for part in status out err; do
    cmp -s "case$index/linux.$part" "case$index/windows.$part" || different+=" $part"
  done
  diff -r "case$index/linux" "case$index/windows" >/dev/null || different+=" files"
  if [ -n "$different" ]; then
    failed=1
    echo "DIFFERENT (${different# }): ${args[*]}"
    diff "case$index/linux.out" "case$index/windows.out" | head -n 10
    diff "case$index/linux.err" "case$index/windows.err" | head -n 5
  else
    echo "same: ${args[*]} (exit $(cat "case$index/linux.status"), $(wc -l <"case$index/linux.out") log lines)"
  fi
done
[ $failed -eq 0 ] || { echo "FAIL: tarvix-cli.exe differs from the Linux build"; exit 1; }
echo "ok: the 32-bit tarvix-cli.exe gives the same bytes, log and status as the Linux build"
