tarvix_add_fuzzer(fuzz_pe_reader pe_reader_fuzzer.cpp)
target_link_libraries(fuzz_pe_reader PRIVATE tarvix_pe)
# The reader is where the coverage that guides the fuzzer lies, and where the
# sanitizers should look.
target_compile_options(tarvix_pe PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
