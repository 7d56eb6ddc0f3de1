// The report format: for each map the bytes an edition prints for it, made
// from the library's own separator, banner and size report.
#include "bspfile.h"
#include "cmdlib.h"
#include "escape.h"
#include "format.h"

static bool reportescapes;  // names and messages are shown on a terminal

void EscapeReportNames(bool escape)
{
    reportescapes = escape;
}

// Appends the name as it is; on a terminal, one that holds a control is
// quoted and escaped as on a failure line, so that it cannot send the
// terminal a control, and any other stays as it is.
static void AppendReportName(std::string &out, const char *path, size_t pathlength)
{
    if (reportescapes) {
        size_t before = out.size();
        AppendEscapedMessage(out, path, pathlength);
        if (out.size() - before == pathlength)
            return;  // nothing escaped: these are its bytes
        out.resize(before);
        AppendQuotedName(out, path, pathlength);
        return;
    }
    out.append(path, pathlength);
}

void AppendReportRecord(std::string &out, const char *path, size_t pathlength)
{
    // Fourteen lines of at most two int32 fields each: well under this.
    char lines[1024];
    int length = FormatBSPFileSizes(lines, sizeof lines);
    out.append(reportseparator, sizeof reportseparator - 1);
    AppendReportName(out, path, pathlength);
    out.push_back('\n');
    out.append(lines, static_cast<size_t>(length));
    out.append(reportseparator, sizeof reportseparator - 1);
}

void AppendReportFailure(std::string &out, const char *path, size_t pathlength,
                         const char *message, size_t messagelength)
{
    out.append(reportseparator, sizeof reportseparator - 1);
    AppendReportName(out, path, pathlength);
    out.push_back('\n');
    out.append(errorbanner, sizeof errorbanner - 1);
    if (reportescapes)
        AppendEscapedMessage(out, message, messagelength);
    else
        out.append(message, messagelength);
    out.push_back('\n');
}
