#!/usr/bin/env bash
# Builds the Debian package from the build folder (CPack), checks it with
# lintian (no error) and appstreamcli, installs it with dpkg, runs what it
# installed, and purges it again, leaving the machine as it was.
#   package_test.sh BUILD_DIR
# Needs root; skipped (77) when not root or when a package named tarvix is
# already installed, which the test must not replace.
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "installing a package needs root: skipped"
  exit 77
fi
if dpkg-query -W -f='${Status}\n' tarvix 2>/dev/null | grep -q ' installed$'; then
  echo "a package tarvix is installed already: skipped, to leave it alone"
  exit 77
fi
for tool in cpack lintian appstreamcli desktop-file-validate man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-package-XXXXXX")
installed=no
cleanup() {
  [ "$installed" = yes ] && dpkg --purge tarvix >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$(find "$work/out" -maxdepth 1 -name 'tarvix_*.deb')
[ -f "$deb" ] || fail "cpack made no .deb: $(cat "$work/cpack.log")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# What the package holds and needs: the dependencies come from dpkg-shlibdeps.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
for file in /usr/bin/tarvix /usr/bin/tarvix-cli /usr/share/applications/tarvix.desktop \
  /usr/share/icons/hicolor/scalable/apps/tarvix.svg /usr/share/man/man1/tarvix.1.gz \
  /usr/share/man/man1/tarvix-cli.1.gz /usr/share/bash-completion/completions/tarvix-cli \
  /usr/share/doc/tarvix/copyright; do
  grep -qx "$file" "$work/contents" || fail "the package lacks $file"
done
grep -q '^/usr/share/metainfo/.*\.metainfo\.xml$' "$work/contents" || fail "the package lacks its metainfo"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libqt6widgets6 libstdc++6; do
  [[ $depends == *"$library "* ]] || fail "Depends does not name $library"
done

# lintian: warnings are reported, errors fail.
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian reports errors"
}
echo "lintian: $(grep -c '^[EW]:' "$work/lintian.log" || true) tags, no error"
dpkg-deb -x "$deb" "$work/tree"
appstreamcli validate --no-net "$work"/tree/usr/share/metainfo/*.metainfo.xml ||
  fail "appstreamcli rejects the metainfo"
desktop-file-validate "$work/tree/usr/share/applications/tarvix.desktop" ||
  fail "desktop-file-validate rejects the desktop entry"

# Nothing the package would install may be there already: the purge would
# take it away.
while read -r path; do
  [ -f "$path" ] && fail "$path exists before the install"
done < <(grep -v '/$' "$work/contents")
dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$work/packages.before"

installed=yes
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
[ "$(command -v tarvix-cli)" = /usr/bin/tarvix-cli ] || fail "tarvix-cli is not /usr/bin/tarvix-cli"
version=$(tarvix-cli --version) || fail "tarvix-cli --version failed"
echo "tarvix-cli --version: $version"
app_version=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen tarvix --version) ||
  fail "tarvix --version failed"
echo "tarvix --version: $app_version"
[ "${version#tarvix-cli }" = "${app_version#Tarvix }" ] || fail "the two programs' versions differ"
page=$(man -w tarvix-cli) || fail "man -w tarvix-cli finds no page"
[ "$page" = /usr/share/man/man1/tarvix-cli.1.gz ] || fail "man -w tarvix-cli gives $page"
echo "man -w tarvix-cli: $page"
# bash finds the completion where bash-completion loads it on demand.
bash -c 'source /usr/share/bash-completion/bash_completion &&
         _completion_loader tarvix-cli; complete -p tarvix-cli' | grep -q _tarvix_cli ||
  fail "bash does not load the completion of tarvix-cli"

dpkg --purge tarvix >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
installed=no
while read -r path; do
  [ -e "$path" ] && [ ! -d "$path" ] && fail "$path is left after the purge"
done < <(cat "$work/contents")
dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$work/packages.after"
diff "$work/packages.before" "$work/packages.after" || fail "the installed packages changed"
echo "installed, run and purged: the machine is as it was"
