// Matching a name or a path against a glob, for the walk's --exclude.
#pragma once

// True when name matches pattern as fnmatch(pattern, name, 0) matches it in
// the C locale: *, ?, bracket expressions, and a backslash before a byte
// that it makes ordinary. The host's fnmatch where there is one. Never fails.
bool NameMatches(const char *pattern, const char *name);

// The same match by the scan's own matcher, byte by byte: what NameMatches
// uses on hosts without fnmatch. Never fails.
bool GlobMatches(const char *pattern, const char *name);

// True when path, names separated by '/', matches pattern, globs separated
// by '/', name by name (NameMatches; a '*' never reaches past a '/'), where
// a glob "**" matches any number of names, none included. Empty names (a
// '/' doubled, or at either end) are not counted. Never fails.
bool PathMatches(const char *pattern, const char *path);
