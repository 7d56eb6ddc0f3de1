// Archives made in memory with libarchive's own writer, for the tests of the
// scan's --archives: zip (stored or deflated), 7z and tar (plain or with
// gzip, bzip2, xz or zstd), each member a regular file of the given bytes.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bspfixture.h"

enum class ArchiveKind { ZipStored, ZipDeflated, SevenZip, Tar, TarGz, TarBz2, TarXz, TarZst };

struct ArchiveFormat {
    ArchiveKind kind;
    const char *suffix;
};

// Every kind, each with the suffix the walk reads it by.
inline const std::vector<ArchiveFormat> &ArchiveFormats()
{
    static const std::vector<ArchiveFormat> all = {
        {ArchiveKind::ZipStored, ".zip"},   {ArchiveKind::ZipDeflated, ".ZIP"},
        {ArchiveKind::SevenZip, ".7z"},     {ArchiveKind::Tar, ".tar"},
        {ArchiveKind::TarGz, ".tar.gz"},    {ArchiveKind::TarBz2, ".tar.bz2"},
        {ArchiveKind::TarXz, ".tar.xz"},    {ArchiveKind::TarZst, ".tar.zst"},
    };
    return all;
}

struct Member {
    std::string name;
    Bytes bytes;
    bool encrypted = false;  // zip only: traditional zip encryption (of every member)
};

inline void Check(archive *a, int status, const char *what)
{
    if (status < ARCHIVE_WARN)
        throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
}

// The archive's bytes.
inline Bytes MakeArchive(ArchiveKind kind, const std::vector<Member> &members)
{
    archive *a = archive_write_new();
    switch (kind) {
    case ArchiveKind::ZipStored:
        Check(a, archive_write_set_format_zip(a), "zip");
        Check(a, archive_write_set_options(a, "zip:compression=store"), "store");
        break;
    case ArchiveKind::ZipDeflated:
        Check(a, archive_write_set_format_zip(a), "zip");
        Check(a, archive_write_set_options(a, "zip:compression=deflate"), "deflate");
        break;
    case ArchiveKind::SevenZip:
        Check(a, archive_write_set_format_7zip(a), "7z");
        break;
    default:
        Check(a, archive_write_set_format_pax_restricted(a), "tar");
        break;
    }
    if (kind == ArchiveKind::TarGz)
        Check(a, archive_write_add_filter_gzip(a), "gzip");
    if (kind == ArchiveKind::TarBz2)
        Check(a, archive_write_add_filter_bzip2(a), "bzip2");
    if (kind == ArchiveKind::TarXz)
        Check(a, archive_write_add_filter_xz(a), "xz");
    if (kind == ArchiveKind::TarZst)
        Check(a, archive_write_add_filter_zstd(a), "zstd");
    Bytes out;
    auto write = [](archive *, void *data, const void *buffer, size_t length) -> la_ssize_t {
        auto *bytes = static_cast<Bytes *>(data);
        const auto *at = static_cast<const uint8_t *>(buffer);
        bytes->insert(bytes->end(), at, at + length);
        return static_cast<la_ssize_t>(length);
    };
    Check(a, archive_write_set_bytes_in_last_block(a, 1), "last block");
    // The writer encrypts every member or none: any member encrypted
    // encrypts them all.
    for (const Member &m : members)
        if (m.encrypted) {
            Check(a, archive_write_set_options(a, "zip:encryption=zipcrypt"), "encryption");
            Check(a, archive_write_set_passphrase(a, "secret"), "passphrase");
            break;
        }
    Check(a, archive_write_open2(a, &out, nullptr, write, nullptr, nullptr), "open");
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_copy_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 1700000000, 0);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.bytes.size()));
        Check(a, archive_write_header(a, e), "header");
        if (!m.bytes.empty() &&
            archive_write_data(a, m.bytes.data(), m.bytes.size()) != static_cast<la_ssize_t>(m.bytes.size()))
            Check(a, ARCHIVE_FATAL, "data");
        archive_entry_free(e);
    }
    Check(a, archive_write_close(a), "close");
    archive_write_free(a);
    return out;
}
