// Maps inside archives: each member named *.bsp inflated into a file held
// in memory (never on disk), which the check then loads as it loads a loose
// map, so that the member's record is the one its bytes would give loose.
#include "archivemaps.h"

#include <cstring>

#ifdef LUMPSTAT_ARCHIVES
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>

#include "check.h"
#include "platform.h"
#include "scanhost.h"
#endif

bool ArchivesBuiltIn()
{
#ifdef LUMPSTAT_ARCHIVES
    return true;
#else
    return false;
#endif
}

bool ArchiveName(const char *name, size_t length)
{
    static const char *const suffixes[] = {".zip",     ".7z",  ".tar",    ".tar.gz",
                                           ".tgz",     ".tar.bz2", ".tar.xz", ".tar.zst"};
    for (const char *suffix : suffixes) {
        size_t n = strlen(suffix);
        if (length < n)
            continue;
        const char *end = name + length - n;
        size_t i = 0;
        while (i < n && (end[i] >= 'A' && end[i] <= 'Z' ? end[i] | 0x20 : end[i]) == suffix[i])
            i++;
        if (i == n)
            return true;
    }
    return false;
}

#ifdef LUMPSTAT_ARCHIVES

// The largest map a load takes (LoadFile's limit): a member past it is
// never inflated, and no member is inflated past it plus one byte.
constexpr int64_t memberlimit = INT32_MAX;

// The file in memory that holds the member being checked, made once per
// process and emptied for each member.
static int memberfile = -1;

// What reading a member's bytes into the memory file came to.
enum MemberRead {
    MEMBER_HELD,       // all of it, *length bytes
    MEMBER_PAST_SIZE,  // more bytes than its stored size: stopped there
    MEMBER_PAST_LIMIT, // no stored size, and more bytes than the limit
    MEMBER_REFUSED,    // libarchive cannot give this member's bytes, but can go on
    MEMBER_DAMAGED,    // the archive could not give its bytes (libarchive's error)
    MEMBER_NO_ROOM,    // the memory file refused them (errno)
};

// Inflates the current entry's bytes into the memory file, at most the
// stored size (or the limit, with no size stored) and one byte more.
static MemberRead ReadMember(archive *a, int64_t stored, int64_t *length)
{
    static char chunk[64 << 10];
    int64_t bound = stored >= 0 ? stored : memberlimit;
    int64_t have = 0;
    if (ftruncate(memberfile, 0) != 0 || lseek(memberfile, 0, SEEK_SET) != 0)
        return MEMBER_NO_ROOM;
    for (;;) {
        // Never asks for more than one byte past the bound.
        int64_t room = bound + 1 - have;
        size_t ask = room < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(room) : sizeof chunk;
        la_ssize_t got = archive_read_data(a, chunk, ask);
        // A failure is this member's alone (a method libarchive does not
        // read): the entries after it are still there. A warning (a bad
        // checksum, a size that does not match) or worse is the archive's.
        if (got < 0)
            return got < ARCHIVE_WARN && got > ARCHIVE_FATAL ? MEMBER_REFUSED : MEMBER_DAMAGED;
        if (got == 0)
            break;
        if (!WriteFully(memberfile, chunk, static_cast<size_t>(got)))
            return MEMBER_NO_ROOM;
        have += got;
        if (have > bound)
            return stored >= 0 ? MEMBER_PAST_SIZE : MEMBER_PAST_LIMIT;
    }
    *length = have;
    return MEMBER_HELD;
}

// True when a member of this name is a map the walk's rules keep: its last
// part named *.bsp, and no part left out by --exclude or past --max-depth.
// Each part lies a level below the one before it, the first below the
// archive (item), and its path below the folder named goes on from the
// archive's, without the empty and "." parts.
static bool MemberIsMap(const WalkItem &item, const char *name, size_t length)
{
    if (length == 0 || name[length - 1] == '/')
        return false;
    size_t level = item.level;
    std::string below = item.path.substr(item.rootlength < item.path.size() ? item.rootlength : item.path.size());
    size_t start = 0;
    std::string part;
    while (start <= length) {
        const char *slash = static_cast<const char *>(memchr(name + start, '/', length - start));
        size_t end = slash ? static_cast<size_t>(slash - name) : length;
        // An empty part or a "." ("./sub/m.bsp", as tar writes a folder's
        // own entries) is no level: such a member lies where it would
        // without it.
        bool here = end == start || (end - start == 1 && name[start] == '.');
        if (!here) {
            level++;
            part.assign(name + start, end - start);
            if (!below.empty())
                below.push_back('/');
            below += part;
            if (WalkLeavesOut(part.c_str(), below.c_str(), level))
                return false;
        }
        if (!slash)
            break;
        start = end + 1;
    }
    size_t last = length;
    return last >= 4 && name[last - 4] == '.' && (name[last - 3] | 0x20) == 'b' &&
           (name[last - 2] | 0x20) == 's' && (name[last - 1] | 0x20) == 'p';
}

// Appends "ARCHIVE:MEMBER" to display, and returns MEMBER's length.
static size_t MemberDisplay(std::string &display, const std::string &archivepath,
                            const char *name, size_t length)
{
    display.assign(archivepath);
    display.push_back(':');
    display.append(name, length);
    return length;
}

// A member's own failure, through the sink.
static void MemberFailure(const std::string &display, size_t memberlength, const std::string &message,
                          const char *kind, MemberSink sink, void *context)
{
    std::string record, failure;
    AppendMemberFailure(display.data(), display.size(), memberlength, message.data(),
                        message.size(), kind, record, failure);
    sink(context, record, failure, true, 0);
}

// Formats a message with the name given in its place.
static std::string Message(const char *before, const std::string &name, const char *after)
{
    std::string message(before);
    message += name;
    message += after;
    return message;
}

// Opens the archive the walk found as the check opens a map: the walk's
// identity or look holds. Returns the descriptor, or -1 with the message
// and kind of the failure.
static int OpenArchive(const WalkItem &item, std::string &message, const char **kind)
{
    const char *path = item.path.c_str();
    if (item.identified)
        ExpectNextOpen(path, item.folder, path + item.nameoffset, item.regular, item.identity.device,
                       item.identity.inode);
    else if (item.looked)
        ExpectNextOpenLooked(path);
    OpenedFile file = {};
    int error = 0;
    switch (OpenFileRead(path, &file, &error)) {
    case OPENED:
        break;
    case OPEN_FAILED:
        message = Message("Error opening ", item.path, ": ") + strerror(error);
        *kind = "open";
        return -1;
    case NOT_REGULAR:
        message = Message("LoadFile: ", item.path, " is not a regular file");
        *kind = "not-regular";
        return -1;
    case CHANGED:
        message = Message("Error opening ", item.path, ": changed during the scan");
        *kind = "open";
        return -1;
    }
    // Opened without waiting on anything; read as an ordinary file.
    fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
    return file.fd;
}

// The archive formats and filters read, and nothing else: a file of
// another kind is not an archive here.
static archive *NewReader()
{
    archive *a = archive_read_new();
    if (!a)
        return nullptr;
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
    return a;
}

// libarchive's reason for the last failure, without the newline some of
// its messages end in.
static std::string Reason(archive *a)
{
    const char *given = archive_error_string(a);
    std::string reason = given ? given : "unknown error";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
        reason.pop_back();
    return reason;
}

// Checks one map member whose header a has just read.
static void CheckEntry(archive *a, archive_entry *entry, const std::string &display,
                       size_t memberlength, MemberSink sink, void *context, std::string &damage)
{
    if (archive_entry_is_encrypted(entry)) {
        MemberFailure(display, memberlength, display + " is encrypted", "archive", sink, context);
        return;
    }
    int64_t stored = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (stored > memberlimit) {
        // Refused on its stored size, as LoadFile refuses a file on its own.
        char message[160];
        snprintf(message, sizeof message, " is too large (%llu bytes, at most %i)",
                 static_cast<unsigned long long>(stored), INT32_MAX);
        MemberFailure(display, memberlength, Message("LoadFile: ", display, message), "too-large",
                      sink, context);
        return;
    }
    int64_t length = 0;
    switch (ReadMember(a, stored, &length)) {
    case MEMBER_HELD:
        break;
    case MEMBER_PAST_SIZE: {
        char message[160];
        snprintf(message, sizeof message, " inflates past its stored size (%lld bytes)",
                 static_cast<long long>(stored));
        MemberFailure(display, memberlength, display + message, "archive", sink, context);
        return;
    }
    case MEMBER_PAST_LIMIT: {
        char message[160];
        snprintf(message, sizeof message, " is too large (%llu bytes, at most %i)",
                 static_cast<unsigned long long>(memberlimit) + 1, INT32_MAX);
        MemberFailure(display, memberlength, Message("LoadFile: ", display, message), "too-large",
                      sink, context);
        return;
    }
    case MEMBER_REFUSED:
        MemberFailure(display, memberlength, Message("", display, " cannot be read: ") + Reason(a), "archive",
                      sink, context);
        return;
    case MEMBER_DAMAGED:
        damage = Reason(a);
        return;
    case MEMBER_NO_ROOM:
        MemberFailure(display, memberlength, Message("", display, ": no memory to hold it: ") + strerror(errno),
                      "archive", sink, context);
        return;
    }
    std::string record, failure;
    int64_t bytes = 0;
    bool passed = CheckMember(display.data(), display.size(), memberlength, memberfile, record,
                              failure, &bytes);
    sink(context, record, failure, !passed, bytes);
}

// The locale names are read in: libarchive turns a name the archive stores
// as UTF-8 (a flagged zip name, every 7z name) into the locale's charset,
// and in the C locale it has no form for one outside ASCII, so the member
// would come back nameless. In a UTF-8 locale it is the bytes as stored.
// Null where the host has no such locale.
static locale_t NameLocale()
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8;
}

bool CheckArchive(const WalkItem &item, MemberSink sink, void *context, std::string &record,
                  std::string &failure)
{
    locale_t outside = NameLocale() ? uselocale(NameLocale()) : nullptr;
    std::string message;
    const char *kind = "archive";
    int fd = OpenArchive(item, message, &kind);
    if (fd >= 0 && memberfile < 0) {
        memberfile = memfd_create("lumpstat-member", MFD_CLOEXEC);
        if (memberfile < 0) {
            message = Message("", item.path, ": no memory to hold it: ") + strerror(errno);
            CloseFile(fd);
            fd = -1;
        }
    }
    archive *a = fd >= 0 ? NewReader() : nullptr;
    if (fd >= 0 && !a) {
        message = Message("", item.path, ": no memory to hold it: ") + strerror(ENOMEM);
    }
    if (a && archive_read_open_fd(a, fd, 64 << 10) != ARCHIVE_OK) {
        message = Message("", item.path, " is not an archive: ") + Reason(a);
        archive_read_free(a);
        a = nullptr;
    }
    std::string display;
    int64_t entries = 0;
    while (a) {
        archive_entry *entry = nullptr;
        int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF)
            break;
        entries++;
        if (status < ARCHIVE_WARN) {
            char where[64];
            snprintf(where, sizeof where, " is damaged at entry %lld: ", static_cast<long long>(entries));
            message = Message("", item.path, where) + Reason(a);
            break;
        }
        const char *name = archive_entry_pathname(entry);
        if (!name || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
            continue;
        size_t namelength = strlen(name);
        if (!MemberIsMap(item, name, namelength))
            continue;
        size_t memberlength = MemberDisplay(display, item.path, name, namelength);
        std::string damage;
        CheckEntry(a, entry, display, memberlength, sink, context, damage);
        if (!damage.empty()) {
            char where[64];
            snprintf(where, sizeof where, " is damaged at entry %lld (", static_cast<long long>(entries));
            message = Message("", item.path, where);
            message.append(name, namelength);
            message += "): ";
            message += damage;
            break;
        }
    }
    if (a)
        archive_read_free(a);
    if (fd >= 0)
        CloseFile(fd);
    if (outside)
        uselocale(outside);
    if (message.empty())
        return true;
    AppendFailure(item.path.data(), item.path.size(), message.data(), message.size(), kind, record,
                  failure);
    return false;
}

#else

bool CheckArchive(const WalkItem &, MemberSink, void *, std::string &, std::string &)
{
    return true;
}

#endif
