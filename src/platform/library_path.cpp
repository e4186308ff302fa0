// Windows converts through UTF-16, the only route between two code pages the
// platform offers.  The narrow path comes from the agent's own buffers of at
// most a few hundred characters, so fixed buffers of that size suffice.

#include "platform/library_path.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

bool to_library_path(const char* narrow_path, char* out, size_t out_size) {
    if (out_size == 0) return false;
    out[0] = '\0';
#ifdef _WIN32
    constexpr int WIDE_PATH_MAX = 1024;
    wchar_t wide[WIDE_PATH_MAX];
    int wide_length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow_path, -1, wide, WIDE_PATH_MAX);
    if (wide_length == 0) return false;
    int utf8_length =
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(out_size), nullptr, nullptr);
    if (utf8_length == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
#else
    size_t length = std::strlen(narrow_path);
    if (length >= out_size) return false;
    std::memcpy(out, narrow_path, length + 1);
    return true;
#endif
}
