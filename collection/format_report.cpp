// The report format: for each map the bytes an edition prints for it, made
// from the library's own separator, banner and size report.
#include "bspfile.h"
#include "cmdlib.h"
#include "format.h"

void AppendReportRecord(std::string &out, const char *path, size_t pathlength)
{
    // Fourteen lines of at most two int32 fields each: well under this.
    char lines[1024];
    int length = FormatBSPFileSizes(lines, sizeof lines);
    out.append(reportseparator, sizeof reportseparator - 1);
    out.append(path, pathlength);
    out.push_back('\n');
    out.append(lines, static_cast<size_t>(length));
    out.append(reportseparator, sizeof reportseparator - 1);
}

void AppendReportFailure(std::string &out, const char *path, size_t pathlength,
                         const char *message, size_t messagelength)
{
    out.append(reportseparator, sizeof reportseparator - 1);
    out.append(path, pathlength);
    out.push_back('\n');
    out.append(errorbanner, sizeof errorbanner - 1);
    out.append(message, messagelength);
    out.push_back('\n');
}
