// The agent log: one text file beside the installation that receives the
// agent's own entries and, because it is also handed to the HTTP library as
// its error log, the library's error lines.
//
// An entry is one line: "[YYYY-MM-DD h:m:s] [LEVEL] message".  Entries are
// only ever written during start-up, and every ERROR entry is followed by the
// end of the process, so the writer keeps nothing open between entries.

#ifndef TAVRO_CORE_AGENT_LOG_H
#define TAVRO_CORE_AGENT_LOG_H

#include <cstddef>

enum LogLevel { DEBUG = 0, ERROR = 1 };

// The agent log, relative to the executable's folder.
#ifdef _WIN32
constexpr const char* LOG_FILE = "..\\log\\Durnel.log";
#else
constexpr const char* LOG_FILE = "../log/Durnel.log";
#endif

constexpr size_t LOG_PATH_MAX = 512;
constexpr size_t LOG_MESSAGE_MAX = 20480;
constexpr size_t FATAL_MESSAGE_MAX = 200;
constexpr long long LOG_SIZE_LIMIT = 1000000000LL;

// Appends one entry with the printf-style message to the file at the
// executable's folder + `relative_file`.  DEBUG entries are dropped without
// touching the file system.  A file larger than LOG_SIZE_LIMIT bytes is
// deleted first, so the entry starts a fresh file.  The message is cut to
// LOG_MESSAGE_MAX - 1 bytes.  Never reports a failure: when the file cannot
// be opened (for example because the log folder does not exist) the entry is
// lost and the caller goes on.  The writer never creates folders.
void write_agent_log(LogLevel level, const char* relative_file, const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Formats the message (cut to its first FATAL_MESSAGE_MAX - 1 bytes), writes
// it as an ERROR entry to LOG_FILE exactly as formatted, and ends the process
// through the runtime's normal exit with code 1.  Never returns.
[[noreturn]] void fatal_stop(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#endif
