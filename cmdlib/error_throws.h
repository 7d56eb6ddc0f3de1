// For programs that go on after a failure (the collection scan, the fuzz
// targets): Error throws this, with the whole message, instead of ending the
// process.
#pragma once

#include <string>

struct CmdlibError {
    std::string message;
};
