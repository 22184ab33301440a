#!/bin/sh
# Every helper that fpu_runtime_test.exe calls through an import library is
# imported from its DLL (a static copy of mingw's would test nothing).
# usage: check_imports.sh OBJDUMP EXE DEF_FOLDER
objdump=$1 exe=$2 defs=$3
headers=$("$objdump" -p "$exe") || exit 1
status=0
for def in "$defs"/*.def; do
  dll=$(sed -n 's/^LIBRARY //p' "$def")
  imported=$(printf '%s\n' "$headers" |
    awk -v dll="$dll" '/DLL Name:/ { current = $3 } current == dll && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }')
  for name in $(sed -n 's/^[^;].* == //p' "$def"); do
    if printf '%s\n' "$imported" | grep -qx "$name"; then
      echo "imported: $dll $name"
    else
      echo "NOT IMPORTED: $dll $name"; status=1
    fi
  done
done
for name in VarCyFromR8 VarCyFromR4 VarCyFromDate VarCyCmpR8 VarCyAdd VarCySub VarCyMul \
            VarCyMulI4 VarCyMulI8 VarCyCmp VarCyFromDec; do
  if printf '%s\n' "$headers" | grep -Eq "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$name\$"; then
    echo "imported: oleaut32 $name"
  else
    echo "NOT IMPORTED: oleaut32 $name"; status=1
  fi
done
exit $status
