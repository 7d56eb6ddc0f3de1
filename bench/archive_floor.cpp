// The floor of bench/archives: each archive named opened with libarchive as
// the scan opens it (the same formats and filters), and every member's
// bytes inflated into one reused buffer, and nothing else. Prints nothing;
// status 1 when an archive cannot be read.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>

int main(int argc, char **argv)
{
    static char chunk[64 << 10];
    int status = 0;
    for (int i = 1; i < argc; i++) {
        archive *a = archive_read_new();
        archive_read_support_format_zip(a);
        archive_read_support_format_7zip(a);
        archive_read_support_format_tar(a);
        archive_read_support_filter_gzip(a);
        archive_read_support_filter_bzip2(a);
        archive_read_support_filter_xz(a);
        archive_read_support_filter_zstd(a);
        if (archive_read_open_filename(a, argv[i], 64 << 10) != ARCHIVE_OK) {
            status = 1;
            archive_read_free(a);
            continue;
        }
        archive_entry *entry = nullptr;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK)
            while (archive_read_data(a, chunk, sizeof chunk) > 0) {
            }
        archive_read_free(a);
    }
    return status;
}
