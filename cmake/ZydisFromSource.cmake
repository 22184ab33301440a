# Zydis for Windows builds. Debian ships no mingw build of it, so it is
# compiled here from Debian's own source package, fetched with apt-get source
# into the build folder (scripts/install-deps.sh adds the deb-src entries).
# Defines the target tarvix_zydis, which cmake/Zydis.cmake then leaves alone.
#
# Zydis takes only headers from Zycore (its sources call no Zycore function),
# so Zycore is not compiled: its headers come from the zycore-c source
# package, or, where a mirror lacks that package's tarball, from the same
# version's libzycore-dev package.
if(TARGET tarvix_zydis)
  return()
endif()

set(_tarvix_debian_src ${CMAKE_BINARY_DIR}/_deps/debian-src)
file(MAKE_DIRECTORY ${_tarvix_debian_src})
find_program(TARVIX_APT_GET apt-get)
find_program(TARVIX_DPKG_DEB dpkg-deb)
if(NOT TARVIX_APT_GET OR NOT TARVIX_DPKG_DEB)
  message(FATAL_ERROR "Zydis for Windows is built from Debian's source package: needs apt-get and "
                      "dpkg-source (Debian package dpkg-dev; scripts/install-deps.sh)")
endif()

# Runs `apt-get ARGS` in the source folder, its chatter kept in a log there.
function(_tarvix_apt_get log result)
  execute_process(COMMAND ${TARVIX_APT_GET} -q ${ARGN}
                  WORKING_DIRECTORY ${_tarvix_debian_src}
                  OUTPUT_FILE ${_tarvix_debian_src}/${log}.log
                  ERROR_FILE ${_tarvix_debian_src}/${log}.log
                  RESULT_VARIABLE _rc)
  set(${result} ${_rc} PARENT_SCOPE)
endfunction()

file(GLOB _tarvix_zydis_header ${_tarvix_debian_src}/zydis-*/include/Zydis/Zydis.h)
if(NOT _tarvix_zydis_header)
  message(STATUS "Fetching Debian's zydis source package")
  _tarvix_apt_get(zydis _rc source zydis)
  file(GLOB _tarvix_zydis_header ${_tarvix_debian_src}/zydis-*/include/Zydis/Zydis.h)
  if(NOT _tarvix_zydis_header)
    message(FATAL_ERROR "apt-get source zydis failed (${_tarvix_debian_src}/zydis.log).\n"
                        "It needs deb-src entries: run scripts/install-deps.sh as root.")
  endif()
endif()
list(GET _tarvix_zydis_header 0 _tarvix_zydis_header)
cmake_path(GET _tarvix_zydis_header PARENT_PATH _tarvix_zydis_dir)
cmake_path(GET _tarvix_zydis_dir PARENT_PATH _tarvix_zydis_dir)
cmake_path(GET _tarvix_zydis_dir PARENT_PATH _tarvix_zydis_dir)

file(GLOB _tarvix_zycore_header ${_tarvix_debian_src}/zycore-c-*/include/Zycore/Zycore.h
                                ${_tarvix_debian_src}/libzycore-dev/usr/include/Zycore/Zycore.h)
if(NOT _tarvix_zycore_header)
  message(STATUS "Fetching Debian's zycore-c source package")
  _tarvix_apt_get(zycore-c _rc source zycore-c)
  file(GLOB _tarvix_zycore_header ${_tarvix_debian_src}/zycore-c-*/include/Zycore/Zycore.h)
endif()
if(NOT _tarvix_zycore_header)
  message(STATUS "No zycore-c source package (${_tarvix_debian_src}/zycore-c.log); "
                 "taking Zycore's headers from libzycore-dev")
  file(GLOB _tarvix_old_debs ${_tarvix_debian_src}/libzycore-dev_*.deb)
  if(_tarvix_old_debs)
    file(REMOVE ${_tarvix_old_debs})
  endif()
  _tarvix_apt_get(libzycore-dev _rc download libzycore-dev)
  file(GLOB _tarvix_zycore_deb ${_tarvix_debian_src}/libzycore-dev_*.deb)
  if(_tarvix_zycore_deb)
    execute_process(COMMAND ${TARVIX_DPKG_DEB} -x ${_tarvix_zycore_deb}
                            ${_tarvix_debian_src}/libzycore-dev RESULT_VARIABLE _rc)
  endif()
  file(GLOB _tarvix_zycore_header
       ${_tarvix_debian_src}/libzycore-dev/usr/include/Zycore/Zycore.h)
  if(NOT _tarvix_zycore_header)
    message(FATAL_ERROR "Found neither the zycore-c source package nor libzycore-dev "
                        "(${_tarvix_debian_src}/zycore-c.log, libzycore-dev.log)")
  endif()
endif()
list(GET _tarvix_zycore_header 0 _tarvix_zycore_header)
cmake_path(GET _tarvix_zycore_header PARENT_PATH _tarvix_zycore_include)
cmake_path(GET _tarvix_zycore_include PARENT_PATH _tarvix_zycore_include)

# The decoder and the formatter, as Zydis's own build lists them; the
# encoder is left out (nothing here encodes).
set(_tarvix_zydis_sources Decoder DecoderData Disassembler Formatter FormatterATT FormatterBase
                          FormatterBuffer FormatterIntel MetaInfo Mnemonic Register Segment
                          SharedData String Utils Zydis)
list(TRANSFORM _tarvix_zydis_sources PREPEND ${_tarvix_zydis_dir}/src/)
list(TRANSFORM _tarvix_zydis_sources APPEND .c)
# Built only for the targets that link it.
add_library(tarvix_zydis STATIC EXCLUDE_FROM_ALL ${_tarvix_zydis_sources})
target_include_directories(tarvix_zydis SYSTEM PUBLIC ${_tarvix_zydis_dir}/include
                                                      ${_tarvix_zycore_include})
target_include_directories(tarvix_zydis PRIVATE ${_tarvix_zydis_dir}/src)
target_compile_definitions(tarvix_zydis PUBLIC ZYDIS_STATIC_BUILD ZYCORE_STATIC_BUILD
                                               ZYDIS_DISABLE_ENCODER)
message(STATUS "Zydis for Windows from ${_tarvix_zydis_dir}, Zycore headers from "
               "${_tarvix_zycore_include}")
