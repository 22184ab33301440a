# The Windows zip: tarvix.exe (the window), tarvix-cli.exe, the README, the
# licence and the notices of what the programs link statically, as
# tarvix-<version>-win64.zip or -win32.zip (cpack in the build folder). The
# text files get a .txt name, which Windows opens with a double-click.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.txt DESTINATION .)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_tarvix_windows win64)
else()
  set(_tarvix_windows win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tarvix)
set(CPACK_PACKAGE_FILE_NAME tarvix-${PROJECT_VERSION}-${_tarvix_windows})
include(CPack)
