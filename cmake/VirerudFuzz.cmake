# VIRERUD_FUZZ=ON builds the fuzz targets under tests/fuzz with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer; every library they use is instrumented for coverage. It is a
# build of its own (its own folder, clang as the compiler) and builds nothing else by default.
option(VIRERUD_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
set(VIRERUD_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs in the test suite")

if(VIRERUD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VIRERUD_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
