#!/bin/sh
# Checks a Windows build of tarvix-cli without running it:
#   check_windows_exe.sh OBJDUMP EXE PE32|PE32+
# It must be a console program of that format that imports nothing but
# system DLLs, so it runs from the zip on any Windows with no other file.
set -eu
objdump=$1 exe=$2 format=$3
headers=$("$objdump" -p "$exe")
fail() { echo "check_windows_exe.sh: $exe: $*" >&2; exit 1; }

printf '%s\n' "$headers" | grep -Eq "^Magic[[:space:]]+[0-9a-f]+[[:space:]]+\($(printf '%s' "$format" | sed 's/+/\\+/')\)\$" ||
  fail "not $format: $(printf '%s\n' "$headers" | grep '^Magic' || echo 'no optional header')"
printf '%s\n' "$headers" | grep -Eq '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)' ||
  fail "not a console program: $(printf '%s\n' "$headers" | grep '^Subsystem')"

dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$dlls" ] || fail "imports no DLL at all"
for dll in $dlls; do
  case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll | shell32.dll) ;;
    *) fail "imports $dll, which is not a system DLL" ;;
  esac
done
echo "$exe: $format console program importing $(echo $dlls)"
