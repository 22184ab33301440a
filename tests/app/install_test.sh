#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a Linux desktop
# needs: both programs, the .desktop entry (desktop-file-validate) and its icon,
# the AppStream metainfo (appstreamcli), the manual pages and the completion.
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

# The entry opens a file with the installed program, offers it for Windows
# executables, and names the installed icon.
grep -qx 'Exec=tarvix %f' "$entry" || fail "Exec is not 'tarvix %f'"
grep -q '^MimeType=.*application/x-ms-dos-executable;' "$entry" ||
  fail "MimeType lacks application/x-ms-dos-executable, Debian's type of .exe and .dll files"
icon=$(sed -n 's/^Icon=//p' "$entry")
find "$prefix/share/icons/hicolor" -name "$icon.*" | grep . >/dev/null ||
  fail "no icon named $icon under share/icons/hicolor"
metainfo=$(find "$prefix/share/metainfo" -name '*.metainfo.xml')
[ -n "$metainfo" ] || fail "no AppStream metainfo under share/metainfo"
appstreamcli validate --no-net "$metainfo" >/dev/null || fail "appstreamcli rejects $metainfo"
grep -q "<launchable type=\"desktop-id\">tarvix.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch tarvix.desktop"
for page in tarvix tarvix-cli; do
  [ -f "$prefix/share/man/man1/$page.1.gz" ] || fail "share/man/man1/$page.1.gz was not installed"
done
[ -f "$prefix/share/bash-completion/completions/tarvix-cli" ] ||
  fail "the bash completion of tarvix-cli was not installed"
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
