// Shared by the fuzz targets. In these builds Error throws CmdlibError, so a
// target catches it and goes on; the executables themselves still exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error_throws.h"

// Writes the input to this process's scratch file and returns its name.
std::string ScratchFile(const uint8_t *data, size_t size, const char *suffix);

// Stops printing to the terminal: reports and messages go to /dev/null.
void SilenceStdout();

// Ends the run with a message when a property that must hold does not.
[[noreturn]] void FuzzFailure(const std::string &what);
