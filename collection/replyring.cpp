// The reply rings, in memory shared between the scan and its workers (see
// replyring.h for what each side may do with a ring's bytes).
#include "replyring.h"

#include <cstring>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

static char *rings;          // every worker's ring, one after another
static uint32_t ringsize;    // each ring's size: a power of two
static uint32_t *writtenout;  // each ring's count of bytes up to the last text written out

static_assert(__atomic_always_lock_free(sizeof(uint32_t), nullptr),
              "a ring's count is stored without a lock");

bool StartRings(size_t count)
{
#if defined(_WIN32)
    (void)count;
    return false;
#else
    // Enough for the records a worker holds, less per worker when there
    // are many.
    ringsize = count <= 64 ? 256 << 10 : 64 << 10;
    void *words = mmap(nullptr, count * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (words == MAP_FAILED)
        return false;
    void *area = mmap(nullptr, count * ringsize, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        munmap(words, count * sizeof(uint32_t));
        return false;
    }
    writtenout = static_cast<uint32_t *>(words);
    rings = static_cast<char *>(area);
    return true;
#endif
}

bool RingPut(size_t worker, uint32_t *produced, const std::string &record,
             const std::string &failure, uint32_t *start)
{
    if (!rings || record.size() + failure.size() > ringsize / 4)
        return false;
    auto length = static_cast<uint32_t>(record.size() + failure.size());
    // A text that would cross the ring's end starts at its beginning.
    uint32_t at = *produced;
    if (at % ringsize + length > ringsize)
        at += ringsize - at % ringsize;
    if (at + length - __atomic_load_n(&writtenout[worker], __ATOMIC_ACQUIRE) > ringsize)
        return false;
    char *to = rings + worker * ringsize + at % ringsize;
    // Bytes with their lengths beside them in the reply's head: no NUL ends them.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(to, record.data(), record.size());
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(to + record.size(), failure.data(), failure.size());
    *start = at;
    *produced = at + length;
    return true;
}

const char *RingText(size_t worker, uint32_t start, uint32_t length)
{
    if (!rings || length > ringsize || start % ringsize + length > ringsize)
        return nullptr;
    return rings + worker * ringsize + start % ringsize;
}

void RingWritten(size_t worker, uint32_t end)
{
    __atomic_store_n(&writtenout[worker], end, __ATOMIC_RELEASE);
}
