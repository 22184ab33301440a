# 64-bit Windows (x86_64-w64-mingw32): cmake -DCMAKE_TOOLCHAIN_FILE=this file.
set(TARVIX_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGWToolchain.cmake)

# This kernel runs 64-bit Windows programs under wine64: tests that name a
# program target run it through the launcher, in a Wine prefix of the build
# folder's own (the 32-bit toolchain has no emulator: its programs cannot run
# here).
set(CMAKE_CROSSCOMPILING_EMULATOR
    /bin/sh ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_run.sh ${CMAKE_BINARY_DIR}/wineprefix)
