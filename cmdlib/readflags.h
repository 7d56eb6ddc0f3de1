// How every map is opened for reading on POSIX hosts, by the editions'
// open (platform.cpp) and the scan's open of a map its walk found
// (scanhost.cpp).
#pragma once

#ifndef _WIN32
#include <fcntl.h>

// The open never waits (not on a FIFO's writer, not on a lease), never
// makes a terminal the controlling terminal, and is not inherited by
// programs a library caller starts. O_NONBLOCK matters only for the open:
// reads of a regular file never wait either way.
constexpr int readflags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif
