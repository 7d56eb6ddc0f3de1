// Writes the inputs of bench/archives into a directory: zips/NNNN.zip, 1000
// zip archives of 10 maps of about 64 KiB each, deflated, made with
// libarchive's writer.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/archives.h"
#include "support/bspfixture.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: make_archive_inputs directory\n");
        return 1;
    }
    std::string dir = argv[1];
    std::filesystem::create_directories(dir + "/zips");
    MapCounts counts = SmallMapCounts();
    counts.lightdata = 60000;
    for (int a = 0; a < 1000; a++) {
        char name[32];
        snprintf(name, sizeof name, "%04d", a);
        std::vector<Member> members;
        members.reserve(10);
        for (int m = 0; m < 10; m++) {
            char member[32];
            snprintf(member, sizeof member, "%02d.bsp", m);
            members.push_back({member, MapWithCounts(counts, static_cast<uint32_t>(a * 10 + m)).Build()});
        }
        // The writer throws when libarchive refuses an archive.
        try {
            WriteBytes(dir + "/zips/" + name + ".zip", MakeArchive(ArchiveKind::ZipDeflated, members));
        } catch (const std::exception &e) {
            printf("make_archive_inputs: %s\n", e.what());
            return 1;
        }
    }
    return 0;
}
