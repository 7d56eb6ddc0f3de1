// What a test build of the driver may replace: a program linked with
// main.cpp can set these before main runs.
#pragma once

// Closes standard output at the end of a run that reported every file; false
// when the close reports a lost write (CloseStandardOutput, platform.h).
extern bool (*closeoutput)();
