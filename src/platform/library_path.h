// Paths in the form the HTTP library reads them.
//
// The agent forms its paths as narrow text in the system's code page, as the
// platform's narrow interfaces give them; the HTTP library reads the paths in
// its options as UTF-8.  The two agree only for ASCII, so an installation
// folder with any other character in its name needs its paths converted
// before they are handed over.

#ifndef TAVRO_PLATFORM_LIBRARY_PATH_H
#define TAVRO_PLATFORM_LIBRARY_PATH_H

#include <cstddef>

// Up to this many bytes of UTF-8 per byte of a narrow path.
constexpr size_t UTF8_BYTES_PER_NARROW_BYTE = 3;

// Writes `narrow_path` (system code page) as UTF-8 into `out` (capacity
// `out_size` bytes, terminating zero included).  On Linux, where paths are
// bytes, it is copied unchanged.  Returns false, leaving `out` empty, when
// the result does not fit or the text cannot be converted.
bool to_library_path(const char* narrow_path, char* out, size_t out_size);

#endif
