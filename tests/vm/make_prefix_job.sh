#!/bin/bash
# Makes the Wine prefix on the guest's tmpfs and packs it into the results
# folder as prefix.tar (vm.sh unpacks it into the build folder), for a host
# that cannot run 32-bit programs itself. A 32-bit prefix: the programs
# tested are 32-bit, and it is half the size and time of a 64-bit one.
set -eu
prefix=/tmp/vm-prefix
export WINEPREFIX=$prefix WINEARCH=win32
start=$(date +%s)
wine wineboot --init
# Services no test needs; without them Wine starts about twice as fast.
{
  echo REGEDIT4
  for service in Eventlog NDIS nsiproxy PlugPlay; do
    printf '\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\%s]\n"Start"=dword:00000004\n' "$service"
  done
} >/tmp/services.reg
wine regedit /S 'Z:\tmp\services.reg'
wineserver -w
echo "prefix made in $(( $(date +%s) - start )) s: $(du -sh "$prefix" | cut -f1)"
tar -C "$prefix" -cf "$VM_OUT/prefix.tar" .
echo "prefix packed in $(( $(date +%s) - start )) s"
