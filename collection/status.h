// The scan's exit statuses and its messages that end the run.
#pragma once

// Every status the scan ends with.
enum ScanStatus {
    SCAN_REPORTED = 0,  // every map was reported
    SCAN_FAILED = 1,    // some map failed; every other map was reported
    SCAN_TROUBLE = 2,   // a usage error, or a list or output the scan cannot use
};

// What starts every line the scan writes about itself on standard error.
inline constexpr char scanprefix[] = "lumpstat-scan: ";

// Writes the records the output has taken (EmitRecord), then the prefix
// and the message on standard error, and ends the process with
// SCAN_TROUBLE. Records the run still holds go out only where the caller
// hands them over first (WriteFinishedRecords). Never returns; where
// standard output itself failed, only the message.
[[noreturn]] void FatalError(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
