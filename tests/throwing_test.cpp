// The tool library as the fuzz targets build it, where Error throws rather
// than ending the process: a harness that goes on after each rejected input
// must not lose descriptors, and must get the whole message.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmdlib.h"
#include "error_throws.h"
#include "support/bspfixture.h"
#include "support/process.h"

namespace {

size_t OpenDescriptors()
{
    size_t n = 0;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        n++;
    }
    return n;
}

// Every way LoadFile can refuse a file it has opened closes it first, and
// frees its buffer (the sanitizer builds see a leak).
TEST(ThrowingError, LoadFileClosesWhatItOpenedOnEveryError)
{
    if (!std::filesystem::exists("/proc/self/fd"))
        GTEST_SKIP() << "no /proc/self/fd to count descriptors in";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "directory");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteBytes(dir / "huge", {});
    std::filesystem::resize_file(dir / "huge", 3ull << 30);  // sparse
    std::vector<std::string> refused = {dir / "directory", dir / "fifo", dir / "huge", dir / "missing"};
    for (const char *attribute : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state"}) {
        struct stat st;
        if (stat(attribute, &st) == 0 && st.st_size == 4096) {
            refused.emplace_back(attribute);  // ends before its length: a read failure
            break;
        }
    }
    const size_t before = OpenDescriptors();
    for (int round = 0; round < 50; round++)
        for (const std::string &name : refused) {
            void *buffer = nullptr;
            EXPECT_THROW(LoadFile(name.c_str(), &buffer), CmdlibError) << name;
        }
    EXPECT_EQ(OpenDescriptors(), before);
}

// A message arrives whole, however long: a scan of a collection names files
// with paths far longer than the editions' 1024-byte name buffer.
TEST(ThrowingError, MessageArrivesWholeWhateverItsLength)
{
    for (size_t length : {size_t{0}, size_t{1023}, size_t{1024}, size_t{70000}}) {
        std::string text(length, 'm');
        try {
            Error("%s: %i", text.c_str(), 7);
            ADD_FAILURE() << "Error returned";
        } catch (const CmdlibError &e) {
            EXPECT_EQ(e.message, text + ": 7") << length;
        }
    }
}

}  // namespace
