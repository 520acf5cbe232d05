# Compiler and linker hardening of the normal build: bounds-checked standard containers, checked
# libc calls, stack canaries and probes, a position-independent program and a read-only GOT.
# Under a sanitizer or the fuzzers the fortified libc calls only get in the sanitizers' way.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_definitions(_GLIBCXX_ASSERTIONS)
add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(NOT VIRERUD_SANITIZE AND NOT VIRERUD_FUZZ)
  # Fortification needs the optimiser; an unoptimised build would only warn.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro,-z,now)
