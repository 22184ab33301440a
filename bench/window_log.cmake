# The window's log after a run with 100,000 removals (needs the window's Qt build).
if(TARGET tarvix_app_lib)
  tarvix_add_benchmark(bench_window_log window_log_bench.cpp)
  target_link_libraries(bench_window_log PRIVATE tarvix_app_lib tarvix_test_support)
endif()
