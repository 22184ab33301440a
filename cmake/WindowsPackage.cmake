# The Windows zip: tarvix.exe (the window), tarvix-cli.exe and the README, as
# tarvix-<version>-win64.zip or -win32.zip (cpack in the build folder).
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_tarvix_windows win64)
else()
  set(_tarvix_windows win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tarvix)
set(CPACK_PACKAGE_FILE_NAME tarvix-${PROJECT_VERSION}-${_tarvix_windows})
include(CPack)
