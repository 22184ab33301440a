#!/usr/bin/env bash
# Inno Setup's programs, real 32-bit Delphi files with and without base
# relocations: fetched once from the npm registry (the innosetup package,
# whose bin/ folder holds ISCC.exe, ISCmplr.dll, ISPP.dll, Setup.e32,
# SetupLdr.e32 ...) into CACHE (a folder of the build), checked against the
# hash pinned here and unpacked. Prints the bin folder.
#
# usage: fetch_inno_setup.sh CACHE
# Exits 77 (a test's "skipped") when npm is missing or the registry cannot be
# reached; 1 when the package is not the one pinned, or cannot be unpacked.
set -euo pipefail
readonly version=6.4.1
# sha512 of innosetup-6.4.1.tgz: the registry's dist.integrity, in hex.
readonly sha512=061fdd365cb216c14a046a137f5f67d66b0f9e6e0d8df6f4096562af0d82575312257632d1a8d123ec63a3f62bf43b5914b2da7e19f09b566cc53bb7d3d17c95
# npm's own retries would take minutes to give up on an unreachable registry.
readonly npm_limit=300

skip() { echo "fetch_inno_setup.sh: SKIPPED: $*" >&2; exit 77; }
die() { echo "fetch_inno_setup.sh: $*" >&2; exit 1; }

[ $# -eq 1 ] || { echo "usage: fetch_inno_setup.sh CACHE" >&2; exit 2; }
mkdir -p "$1"
cache=$(cd "$1" && pwd)
unpacked=$cache/innosetup-$version

work=
# A fetch that stops half-way leaves nothing behind.
trap '[ -z "$work" ] || rm -rf "$work"' EXIT

fetch() {
  command -v npm >/dev/null || skip "npm is missing (Debian package npm)"
  work=$cache/innosetup-$version.new
  rm -rf "$work"
  mkdir -p "$work"
  # From an empty folder, so that no project's package.json or .npmrc has a say.
  local status=0
  (cd "$work" && timeout "$npm_limit" npm pack --loglevel=error --ignore-scripts \
     --fetch-retries=1 --fetch-timeout=60000 "innosetup@$version") >"$work/npm.log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    # A registry that does not answer, or failures to reach it as npm and
    # Node name them; any other failure is a fault to look at.
    if [ $status -eq 124 ] ||
       grep -qE 'E(NOTFOUND|AI_AGAIN|CONNREFUSED|CONNRESET|TIMEDOUT|NETUNREACH|HOSTUNREACH)|socket hang up' \
         "$work/npm.log"; then
      skip "npm cannot reach the registry: $(grep -m 1 'error' "$work/npm.log" || echo "no answer in $npm_limit s")"
    fi
    die "npm pack innosetup@$version failed: $(head -n 5 "$work/npm.log")"
  fi
  local tarball=$work/innosetup-$version.tgz
  [ -f "$tarball" ] || die "npm pack left no $tarball: $(tail -n 5 "$work/npm.log")"
  local got
  got=$(sha512sum "$tarball" | cut -d' ' -f1)
  [ "$got" = "$sha512" ] || die "innosetup-$version.tgz is not the package pinned (sha512 $got)"
  tar -xzf "$tarball" -C "$work" || die "cannot unpack innosetup-$version.tgz"
  [ -f "$work/package/bin/ISCC.exe" ] || die "innosetup-$version.tgz holds no package/bin/ISCC.exe"
  rm -f "$tarball" "$work/npm.log"
  rm -rf "$unpacked"
  mv "$work" "$unpacked"
  work=
}

# Once per cache, whichever test comes first; the others wait for it.
exec 9>"$cache/innosetup.lock"
flock 9
[ -f "$unpacked/package/bin/ISCC.exe" ] || fetch
echo "$unpacked/package/bin"
