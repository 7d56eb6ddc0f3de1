// Matching a name against a glob, for the walk's --exclude.
#pragma once

// True when name matches pattern as fnmatch(pattern, name, 0) matches it in
// the C locale: *, ?, bracket expressions, and a backslash before a byte
// that it makes ordinary. The host's fnmatch where there is one. Never fails.
bool NameMatches(const char *pattern, const char *name);

// The same match by the scan's own matcher, byte by byte: what NameMatches
// uses on hosts without fnmatch. Never fails.
bool GlobMatches(const char *pattern, const char *name);
