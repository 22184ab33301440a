# Sourced by the checks that run with Wine's runtime DLLs patched: which DLLs,
# where Wine loads them from, and which set is in place.
source "$(dirname "${BASH_SOURCE[0]}")/../../support/wine_dlls.sh"
builtin=$wine_dlls
runtime_dlls=(msvcrt ucrtbase crtdll msvcr70 msvcr71 msvcr80 msvcr90 msvcr100 msvcr110 msvcr120
              msvcrtd ntdll oleaut32)

# Which set Wine's folder holds: "original" as the machine boots, "patched"
# once runtime_dlls.sh swap has copied them all there. (Comparing the files
# in each check would cost the emulated machine seconds a check.)
runtime_dlls_set_file=/tmp/tarvix-runtime-dlls.set
runtime_dlls_set() { cat "$runtime_dlls_set_file" 2>/dev/null || echo original; }

# The machine's live Wine processes (the server, the loaders, Windows
# programs), one a line with their age in seconds; zombies left to an init
# that may never reap them do not count.
wine_processes() {
  ps -eo pid,ppid,etimes,stat,args |
    awk 'NR > 1 && $4 !~ /^Z/ && /[w]ineserver|\/usr\/lib\/[w]ine\/|[w]ine64|[w]ine-preloader|[A-Za-z]:\\/ {
           print "  " $0 }'
}
