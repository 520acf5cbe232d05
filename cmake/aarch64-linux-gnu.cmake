# Cross build for the lane's ARM64 board with Debian's cross compiler and the arm64 libraries of
# multiarch (dpkg --add-architecture arm64; the -dev packages with ":arm64").
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The arm64 -dev packages that multiarch cannot install beside the build machine's, unpacked by
# scripts/cross-setup.
set(VIRERUD_ARM64_OVERLAY "" CACHE PATH "Overlay folder made by scripts/cross-setup")
# Checks made with try_compile (PIE support) read this file again inside the configure run; the
# overlay must reach them, or they would reset the search path below to the multiarch folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VIRERUD_ARM64_OVERLAY)

# Libraries and headers of the target only; programs (the prompt generator) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu ${VIRERUD_ARM64_OVERLAY}/usr
    ${VIRERUD_ARM64_OVERLAY}/usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR}
    "${VIRERUD_ARM64_OVERLAY}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
