// The executable's path comes from the platform's module file name on Windows
// and from /proc/self/exe on Linux.  On Windows an 8.3 short path is expanded
// to its long form: the HTTP library refuses short names, so a short
// installation path would make every request fail.

#include "platform/exe_path.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The executable's full path into `out`; false if unknown or too long.
bool executable_path(char* out, size_t out_size) {
#ifdef _WIN32
    DWORD length = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(out_size));
    if (length == 0 || length >= out_size) return false;
    char long_path[MAX_PATH * 2];
    DWORD long_length = GetLongPathNameA(out, long_path, sizeof long_path);
    if (long_length > 0 && long_length < sizeof long_path) {
        if (long_length >= out_size) return false;
        std::memcpy(out, long_path, long_length + 1);
    }
    return true;
#else
    ssize_t length = readlink("/proc/self/exe", out, out_size);
    if (length <= 0 || static_cast<size_t>(length) >= out_size) return false;
    out[length] = '\0';
    return true;
#endif
}

}  // namespace

bool exe_relative_path(const char* relative, char* out, size_t out_size) {
    if (out_size == 0) return false;
    out[0] = '\0';
    if (!executable_path(out, out_size)) {
        out[0] = '\0';
        return false;
    }
    char* last_separator = std::strrchr(out, PATH_SEPARATOR);
    if (last_separator == nullptr) {
        out[0] = '\0';
        return false;
    }
    size_t folder_length = static_cast<size_t>(last_separator - out) + 1;
    size_t relative_length = std::strlen(relative);
    if (folder_length + relative_length >= out_size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out + folder_length, relative, relative_length + 1);
    return true;
}
