# Warnings and sanitizers for every target of the project.
add_library(tarvix_warnings INTERFACE)
target_compile_options(tarvix_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion>
  $<$<AND:$<BOOL:${TARVIX_WERROR}>,$<CXX_COMPILER_ID:GNU,Clang>>:-Werror>)

# Fuzzing builds always run under the sanitizers, whose runtime also serves the
# coverage hooks of the code under test.
if(TARVIX_BUILD_FUZZERS)
  set(TARVIX_SANITIZE ON)
endif()

if(TARVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Coverage instrumentation for the code under fuzzing; the harnesses add the
# fuzzer runtime themselves.
if(TARVIX_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
