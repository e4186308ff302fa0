// The folder of the running executable.
//
// Every path the agent uses is formed by appending a relative path, as plain
// text and without normalisation, to the executable's folder, so the agent
// behaves the same whatever the current directory is.  The folder is looked
// up afresh on every call; nothing caches it.

#ifndef TAVRO_PLATFORM_EXE_PATH_H
#define TAVRO_PLATFORM_EXE_PATH_H

#include <cstddef>

#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

// Writes the executable's folder, ending with PATH_SEPARATOR, followed by
// `relative` into `out` (capacity `out_size` bytes, terminating zero
// included).  Returns true on success.  Returns false, leaving `out` holding
// an empty string, when the executable's path cannot be determined or the
// result would not fit: a path is never truncated.
bool exe_relative_path(const char* relative, char* out, size_t out_size);

#endif
