// The log folder is writable by other accounts (the Debian package shares it
// with the group "users"; on Windows every user of the installation writes
// it), so the file name is not trusted to name our log: another account may
// have put a link, a FIFO or a file of its own there.  The file is opened
// without following a link and written only once the open descriptor shows
// a regular file with a single name; anything else is treated like an
// unwritable log.  A file that outgrew the size limit is emptied through the
// same descriptor rather than deleted and re-created, because in a sticky
// folder only its owner may delete it, and an emptied file keeps the owner,
// group and permissions that let every account go on writing it.
//
// Each line is formatted completely first and written with one append, and
// the file is opened and closed for every line: the HTTP library's threads
// and other processes write the same file, and nothing is held open.  Line
// ends are written by hand as the text mode of the platform would write
// them (CR LF on Windows).  Sizes are 64-bit so that the limit also works
// in a 32-bit build.

#include "core/agent_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#define NOGDI  // <wingdi.h> defines ERROR
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/exe_path.h"

namespace {

#ifdef _WIN32
constexpr const char LINE_END[] = "\r\n";
#else
constexpr const char LINE_END[] = "\n";
#endif
constexpr size_t LINE_END_LENGTH = sizeof LINE_END - 1;

// A capped line with every line end expanded: at most LOG_LINE_MAX bytes of
// text, each of which may become a whole line end, then the final line end.
constexpr size_t FINISHED_LINE_MAX = LOG_LINE_MAX * LINE_END_LENGTH + LINE_END_LENGTH;

// The log file, open for appending while this object lives.
class LogFile {
public:
    // Opens the file at `path`, creating it if missing, and empties it when it
    // is over LOG_SIZE_LIMIT.  is_open() is false unless `path` names a
    // regular file with no other name; nothing is written otherwise.
    explicit LogFile(const char* path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool is_open() const;
    // Appends `size` bytes at the file's end in one write; failures are ignored.
    void append(const char* bytes, size_t size);

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

#ifdef _WIN32

LogFile::LogFile(const char* path) {
    // The reparse-point flag opens a symbolic link or junction itself, so
    // that it can be recognised and refused instead of followed.
    handle_ = CreateFileA(path, FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    bool own_regular_file =
        GetFileType(handle_) == FILE_TYPE_DISK && GetFileInformationByHandle(handle_, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
        info.nNumberOfLinks == 1;
    if (!own_regular_file) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return;
    }
    long long size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > LOG_SIZE_LIMIT) {
        LARGE_INTEGER start{};
        if (SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) SetEndOfFile(handle_);
    }
}

LogFile::~LogFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool LogFile::is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

void LogFile::append(const char* bytes, size_t size) {
    // Both offsets at their maximum: write at the end of the file as it is
    // at the moment of the write, whatever other writers added meanwhile.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    WriteFile(handle_, bytes, static_cast<DWORD>(size), &written, &at_end);
}

#else

LogFile::LogFile(const char* path) {
    // Non-blocking so that a FIFO can hold up neither the open nor a write.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd_ = open(path, flags);
    if (fd_ < 0 && errno == ENOENT) {
        // Created only when missing: an open with O_CREAT of an existing file
        // that another account owns is refused in a sticky folder where the
        // kernel protects regular files (fs.protected_regular = 2).
        fd_ = open(path, flags | O_CREAT | O_EXCL, 0666);
        if (fd_ < 0 && errno == EEXIST) fd_ = open(path, flags);
    }
    if (fd_ < 0) return;
    struct stat status;
    if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        close(fd_);
        fd_ = -1;
        return;
    }
    if (static_cast<long long>(status.st_size) > LOG_SIZE_LIMIT) {
        int ignored = ftruncate(fd_, 0);  // a failure leaves the line appended to the old file
        (void)ignored;
    }
}

LogFile::~LogFile() {
    if (fd_ >= 0) close(fd_);
}

bool LogFile::is_open() const { return fd_ >= 0; }

void LogFile::append(const char* bytes, size_t size) {
    ssize_t ignored = write(fd_, bytes, size);
    (void)ignored;
}

#endif

// Writes `line`, cut to LOG_LINE_MAX with the marker, and the line end into
// `out` (FINISHED_LINE_MAX bytes), turning every newline into LINE_END.
// Returns the number of bytes written.
size_t finish_line(const char* line, char* out) {
    size_t length = std::strlen(line);
    size_t kept = length;
    const char* marker = "";
    if (length > LOG_LINE_MAX) {
        kept = LOG_LINE_MAX - std::strlen(LOG_LINE_CUT_MARKER);
        // Never keep half of a multi-byte UTF-8 character.
        while (kept > 0 && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80) --kept;
        marker = LOG_LINE_CUT_MARKER;
    }
    size_t used = 0;
    auto put = [&](const char* text, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (text[i] == '\n') {
                std::memcpy(out + used, LINE_END, LINE_END_LENGTH);
                used += LINE_END_LENGTH;
            } else {
                out[used++] = text[i];
            }
        }
    };
    put(line, kept);
    put(marker, std::strlen(marker));
    put("\n", 1);
    return used;
}

}  // namespace

void append_log_line(const char* relative_file, const char* line) {
    char path[LOG_PATH_MAX];
    if (!exe_relative_path(relative_file, path, sizeof path)) return;

    char finished[FINISHED_LINE_MAX];
    size_t size = finish_line(line, finished);

    LogFile file(path);
    if (file.is_open()) file.append(finished, size);
}

size_t log_line_size(const char* line) {
    char finished[FINISHED_LINE_MAX];
    return finish_line(line, finished);
}

void write_agent_log(LogLevel level, const char* relative_file, const char* format, ...) {
    if (level == DEBUG) return;

    char message[LOG_MESSAGE_MAX];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // One byte more than a line may hold, so that a longer entry is seen to
    // be cut and gets the marker.
    char entry[LOG_LINE_MAX + 2];
    if (std::snprintf(entry, sizeof entry, "[%d-%02d-%02d %d:%d:%d] [ERROR] %s", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message) < 0) {
        return;
    }
    append_log_line(relative_file, entry);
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
