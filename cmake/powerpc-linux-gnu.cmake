# Cross build for 32-bit PowerPC Linux, the one host both big-endian and
# 32-bit (long, size_t and off_t of 32 bits), with Debian's cross compiler;
# the tests run under qemu-user.
set(LUMPSTAT_CROSS_TRIPLET powerpc-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L /usr/powerpc-linux-gnu)
