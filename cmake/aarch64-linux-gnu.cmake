# Cross build for 64-bit ARM Linux (aarch64) with Debian's cross compiler;
# the release archive for aarch64 is built with it, and its executables run
# under qemu-user.
set(LUMPSTAT_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# Debian's multiarch packages for arm64 (libarchive-dev:arm64 and the
# libraries it needs) are found in the host's own folders for the triplet,
# and pkg-config reads their lists there only.
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
