#!/bin/sh
# Checks a Windows build of tarvix.exe without running it:
#   check_window_exe.sh OBJDUMP EXE PE32|PE32+
# It must be a GUI program of that format that imports nothing but Windows'
# own DLLs, so it runs from the zip on any Windows with no other file, and it
# must carry its manifest, icon and version.
set -eu
objdump=$1 exe=$2 format=$3
headers=$("$objdump" -p "$exe")
fail() { echo "check_window_exe.sh: $exe: $*" >&2; exit 1; }

printf '%s\n' "$headers" | grep -Eq "^Magic[[:space:]]+[0-9a-f]+[[:space:]]+\($(printf '%s' "$format" | sed 's/+/\\+/')\)\$" ||
  fail "not $format: $(printf '%s\n' "$headers" | grep '^Magic' || echo 'no optional header')"
printf '%s\n' "$headers" | grep -Eq '^Subsystem[[:space:]]+00000002[[:space:]]+\(Windows GUI\)' ||
  fail "not a GUI program: $(printf '%s\n' "$headers" | grep '^Subsystem')"

dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$dlls" ] || fail "imports no DLL at all"
for dll in $dlls; do
  case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll | gdi32.dll | shell32.dll | \
      comctl32.dll | comdlg32.dll) ;;
    *) fail "imports $dll, which is not a system DLL" ;;
  esac
done

# The resources, by type at the top of the resource directory: the manifest
# (24), an icon group (14), the version (16) and the button pictures (2).
types=$(printf '%s\n' "$headers" | sed -n '/^The .rsrc Resource Directory/,$ s/^[0-9a-f]*   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p')
for type in 0x000018 0x00000e 0x000010 0x000002; do
  printf '%s\n' "$types" | grep -qx "$type" || fail "no resource of type $type (has: $(echo $types))"
done
echo "$exe: $format GUI program importing $(echo $dlls)"
