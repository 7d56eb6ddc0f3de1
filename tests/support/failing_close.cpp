// Linked into a test build of the driver (lumpstat_close_fails): the close
// of standard output fails as it does on a file system that reports a lost
// write only when the file is closed. Set before main runs.
#include <cerrno>
#include <cstdio>

#include "driver.h"

namespace {

bool CloseFails()
{
    fclose(stdout);
    errno = EIO;
    return false;
}

const bool planted = (closeoutput = CloseFails, true);

}  // namespace
