// Fuzz builds only: Error throws this instead of ending the process, so that
// a harness can go on with its next input.
#pragma once

#include <string>

struct CmdlibError {
    std::string message;
};
