#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a Linux desktop
# needs: both programs, the .desktop entry (desktop-file-validate) and its icon.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in tarvix tarvix-cli; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program was not installed"
done
"$prefix/bin/tarvix-cli" --version >/dev/null || fail "the installed tarvix-cli does not run"

entry=$prefix/share/applications/tarvix.desktop
[ -f "$entry" ] || fail "share/applications/tarvix.desktop was not installed"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"

# The entry starts the installed program and names the installed icon.
grep -qx 'Exec=tarvix' "$entry" || fail "Exec is not tarvix"
icon=$(sed -n 's/^Icon=//p' "$entry")
find "$prefix/share/icons/hicolor" -name "$icon.*" | grep -q . ||
  fail "no icon named $icon under share/icons/hicolor"
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
