// The log file is opened in text mode for every entry and closed again, so on
// Windows every line end, also one inside a message, is stored as CR LF, and
// the HTTP library's threads, which open and append to the same file per line,
// never find it held open.  The size check uses 64-bit file sizes so that the
// limit works in a 32-bit build too.

#include "core/agent_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "platform/exe_path.h"

namespace {

// Size of the file at `path` in bytes, or -1 if there is none.
long long file_size(const char* path) {
#ifdef _WIN32
    struct _stati64 status;
    if (_stati64(path, &status) != 0) return -1;
#else
    struct stat status;
    if (stat(path, &status) != 0) return -1;
#endif
    return static_cast<long long>(status.st_size);
}

}  // namespace

void write_agent_log(LogLevel level, const char* relative_file, const char* format, ...) {
    if (level == DEBUG) return;

    char path[LOG_PATH_MAX];
    if (!exe_relative_path(relative_file, path, sizeof path)) return;

    if (file_size(path) > LOG_SIZE_LIMIT) std::remove(path);

    char message[LOG_MESSAGE_MAX];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    FILE* file = std::fopen(path, "a+");
    if (file == nullptr) return;

    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    std::fprintf(file, "[%d-%02d-%02d %d:%d:%d] ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::fputs(level == DEBUG ? "[DEBUG] " : "[ERROR] ", file);
    std::fputs(message, file);
    std::fputc('\n', file);
    std::fclose(file);
}

void fatal_stop(const char* format, ...) {
    char message[FATAL_MESSAGE_MAX];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    write_agent_log(ERROR, LOG_FILE, "%s", message);
    std::exit(1);
}
