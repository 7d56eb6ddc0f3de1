# Cross build for 32-bit x86 Linux with Debian's cross compiler. An x86-64
# kernel runs the executables natively (with Debian's libc6-i386 and
# lib32stdc++6), so no emulator stands between the tests and the program:
# the address-space limits of the allocation tests apply to it directly.
set(LUMPSTAT_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
