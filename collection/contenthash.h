// The content hash of --contents: XXH3 with 128 bits, from xxHash.
#pragma once

#include <cstddef>
#include <string>

// Whether this build has the hash (xxHash was found when it was built).
bool ContentHashBuilt();

// Appends the hash of the length bytes at data as 32 lower-case hex
// digits, exactly as xxhsum -H2 prints it: the canonical form, high half
// first. data may be null when length is 0. Appends nothing where the
// build has no hash. Never fails.
void AppendContentHash(std::string &out, const void *data, size_t length);
