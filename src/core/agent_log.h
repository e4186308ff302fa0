// The agent log: one text file beside the installation that receives the
// agent's own entries and, through the HTTP library's log callback, the
// library's error lines.
//
// An agent entry is one line: "[YYYY-MM-DD h:m:s] [LEVEL] message"; the
// library's lines keep the library's own form.  The log folder may be
// shared with other accounts, so every line, whoever formats it, goes
// through the same append: only a regular file of its own is ever written
// (never through a link), the file is emptied once it outgrows
// LOG_SIZE_LIMIT, and no line is longer than LOG_LINE_MAX.

#ifndef TAVRO_CORE_AGENT_LOG_H
#define TAVRO_CORE_AGENT_LOG_H

#include <cstddef>

#include "core/installation.h"

enum LogLevel { DEBUG = 0, ERROR = 1 };

constexpr size_t LOG_MESSAGE_MAX = 20480;
constexpr size_t FATAL_MESSAGE_MAX = 200;
constexpr long long LOG_SIZE_LIMIT = 1000000000LL;

// The longest line written, its line end not counted.  A longer line is cut
// (at a character boundary of UTF-8 text) so that it ends with
// LOG_LINE_CUT_MARKER and is exactly this long or a few bytes shorter.
constexpr size_t LOG_LINE_MAX = 1024;
constexpr const char* LOG_LINE_CUT_MARKER = " [line cut]";

// Appends one entry with the printf-style message to the file at the
// executable's folder + `relative_file`.  DEBUG entries are dropped without
// touching the file system.  The message is formatted into LOG_MESSAGE_MAX
// bytes and the entry is written as one line by append_log_line, with its
// rules.  Never reports a failure; the writer never creates folders.  Safe
// to call from any thread.
void write_agent_log(LogLevel level, const char* relative_file, const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Appends `line` (no line end of its own needed) and a line end to the file
// at the executable's folder + `relative_file`, in one write, so that lines
// of concurrent writers never mix.  The file is created when missing; a
// path that names a link (symbolic or hard), a folder, a FIFO, a device or
// anything else but a regular file is left alone.  A file larger than
// LOG_SIZE_LIMIT bytes is emptied in place first, keeping its owner and
// permissions, so that the line starts it afresh.  The line is cut to
// LOG_LINE_MAX.  On Windows every line end, also one inside `line`, is
// written as CR LF.  Never reports a failure: when the file cannot be
// written (for example because the log folder does not exist) the line is
// lost and the caller goes on.  Safe to call from any thread.
void append_log_line(const char* relative_file, const char* line);

// The bytes append_log_line adds to the file for `line`: the line as cut to
// LOG_LINE_MAX, every line end as written on this platform, the final line
// end included.
size_t log_line_size(const char* line);

// Formats the message (cut to its first FATAL_MESSAGE_MAX - 1 bytes), writes
// it as an ERROR entry to LOG_FILE exactly as formatted, and ends the process
// through the runtime's normal exit with code 1.  Never returns.
[[noreturn]] void fatal_stop(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#endif
