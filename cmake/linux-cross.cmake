# Shared by the Linux cross toolchain files: Debian's cross compiler for the
# triplet that the including file names, and its root for libraries,
# headers and packages (programs come from the build host).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${LUMPSTAT_CROSS_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${LUMPSTAT_CROSS_TRIPLET}-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMPSTAT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
