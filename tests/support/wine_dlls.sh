# Wine's 32-bit DLLs and programs (Debian's wine32:i386), the real PE files
# the tests and benchmarks read. The one place that names the folder: the
# shell scripts source this file, tarvix_test.py reads the line below.
wine_dlls=/usr/lib/i386-linux-gnu/wine/i386-windows
