# 64-bit Windows (x86_64-w64-mingw32): cmake -DCMAKE_TOOLCHAIN_FILE=this file.
set(TARVIX_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGWToolchain.cmake)
