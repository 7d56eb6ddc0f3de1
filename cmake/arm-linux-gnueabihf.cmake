# Cross build for 32-bit ARM Linux (armhf), where long, size_t and off_t are
# 32 bits, with Debian's cross compiler; the tests run under qemu-user.
set(LUMPSTAT_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
