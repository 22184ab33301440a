# Cross-compiling for Windows with Debian's mingw-w64 compilers, shared by the
# 64- and 32-bit toolchain files, which set TARVIX_MINGW_TRIPLE first.
#
# The -posix variants (g++-mingw-w64-*-posix) implement std::thread, std::mutex
# and their kin on winpthreads; the -win32 ones lack them. Everything is linked
# statically, winpthreads and the C++ runtime included, so tarvix-cli.exe needs
# no DLL beyond the system's own.
set(CMAKE_SYSTEM_NAME Windows)
if(TARVIX_MINGW_TRIPLE MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

set(CMAKE_C_COMPILER ${TARVIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVIX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARVIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
