tarvix_add_benchmark(bench_pe_reader pe_reader_bench.cpp)
target_link_libraries(bench_pe_reader PRIVATE tarvix_pe)
target_compile_definitions(bench_pe_reader PRIVATE TARVIX_MINGW_GCC="${TARVIX_MINGW_GCC}")
