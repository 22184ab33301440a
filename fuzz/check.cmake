tarvix_add_fuzzer(fuzz_check check_fuzzer.cpp)
target_include_directories(fuzz_check PRIVATE ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(fuzz_check PRIVATE tarvix_check tarvix_x87 tarvix_engine)
