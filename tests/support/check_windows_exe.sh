#!/bin/sh
# Checks a Windows build of tarvix-cli.exe or tarvix.exe without running it:
#   check_windows_exe.sh OBJDUMP EXE PE32|PE32+ console|gui [RESOURCE_TYPE...]
# It must be a program of that format and subsystem that imports nothing but
# Windows' own DLLs, so it runs from the zip on any Windows with no other
# file, and it must carry a resource of each type given (hex, as objdump
# prints the resource directory's IDs: 0x000018 for the manifest).
set -eu
objdump=$1 exe=$2 format=$3 kind=$4
shift 4
headers=$("$objdump" -p "$exe")
fail() { echo "check_windows_exe.sh: $exe: $*" >&2; exit 1; }

case $kind in
  console) subsystem='00000003[[:space:]]+\(Windows CUI\)' ;;
  gui) subsystem='00000002[[:space:]]+\(Windows GUI\)' ;;
  *) fail "unknown kind $kind (console or gui)" ;;
esac

printf '%s\n' "$headers" | grep -Eq "^Magic[[:space:]]+[0-9a-f]+[[:space:]]+\($(printf '%s' "$format" | sed 's/+/\\+/')\)\$" ||
  fail "not $format: $(printf '%s\n' "$headers" | grep '^Magic' || echo 'no optional header')"
printf '%s\n' "$headers" | grep -Eq "^Subsystem[[:space:]]+$subsystem" ||
  fail "not a $kind program: $(printf '%s\n' "$headers" | grep '^Subsystem')"

dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$dlls" ] || fail "imports no DLL at all"
for dll in $dlls; do
  case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll | gdi32.dll | shell32.dll | \
      comctl32.dll | comdlg32.dll) ;;
    *) fail "imports $dll, which is not a system DLL" ;;
  esac
done

# The resources, by type at the top of the resource directory.
types=$(printf '%s\n' "$headers" | sed -n '/^The .rsrc Resource Directory/,$ s/^[0-9a-f]*   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p')
for type in "$@"; do
  printf '%s\n' "$types" | grep -qx "$type" || fail "no resource of type $type (has: $(echo $types))"
done
echo "$exe: $format $kind program importing $(echo $dlls)"
