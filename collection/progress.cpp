// Progress on a terminal: maps done of those found, maps per second and
// failures, redrawn with a carriage return and clear-to-end of line.
#include "progress.h"

#include <chrono>
#include <cstdio>

#include "status.h"

// Keeps the run's counts and turns them into terminal text, which is appended to the caller's
// string and not written out here. StartProgress comes first, since the rate and the elapsed time
// are measured from its clock. The counts are kept even when no line is drawn, so that the totals
// come out right.
static bool progress;
static bool totals;
static bool drawn;
static int64_t found, done, failures, bytesread;
static std::chrono::steady_clock::time_point start, lastdraw;

static double Seconds(std::chrono::steady_clock::time_point now)
{
    return std::chrono::duration<double>(now - start).count();
}

void StartProgress(bool drawline, bool summary)
{
    progress = drawline;
    totals = summary;
    start = std::chrono::steady_clock::now();
    // The first map done draws the line at once; later ones at most ten
    // times a second.
    lastdraw = start - std::chrono::seconds(1);
}

void ProgressFound()
{
    found++;
}

void ProgressFoundMore(int64_t count)
{
    found += count;
}

void ProgressDone(bool failed, int64_t bytes, std::string &out)
{
    done++;
    failures += failed ? 1 : 0;
    bytesread += bytes;
    if (!progress)
        return;
    auto now = std::chrono::steady_clock::now();
    // A skipped draw leaves lastdraw alone, so the 100 ms run from the last line drawn.
    if (now - lastdraw < std::chrono::milliseconds(100))
        return;
    lastdraw = now;
    double seconds = Seconds(now);
    char line[160];
    // The length returned is used as the size to append, so the text must always fit in line. The
    // rate is 0 when no time has passed: 150 maps in 2 s show 75 maps/s.
    int length = snprintf(line, sizeof line, "\r\033[K%lld/%lld maps, %.0f maps/s, %lld failed",
                          static_cast<long long>(done), static_cast<long long>(found),
                          seconds > 0 ? static_cast<double>(done) / seconds : 0.0,
                          static_cast<long long>(failures));
    out.append(line, static_cast<size_t>(length));
    drawn = true;
}

void ProgressClear(std::string &out)
{
    if (drawn)
        out.append("\r\033[K");
    // A second clear appends nothing until a line is drawn again.
    drawn = false;
}

void ProgressSummary(std::string &out)
{
    ProgressClear(out);
    if (!totals)
        return;
    char line[160];
    int length = snprintf(line, sizeof line, "%s%lld maps, %lld failed, %lld bytes read, %.2f s\n",
                          scanprefix, static_cast<long long>(done),
                          static_cast<long long>(failures), static_cast<long long>(bytesread),
                          Seconds(std::chrono::steady_clock::now()));
    out.append(line, static_cast<size_t>(length));
}
