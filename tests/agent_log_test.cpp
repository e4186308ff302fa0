// The log writer, in-process.  The writer resolves its file name against the
// test executable's folder, so each test hands it a relative name that climbs
// from there to a private temporary folder.

#include "core/agent_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "installation.h"

namespace fs = std::filesystem;
using tavro_test::read_file;

namespace {

#ifdef _WIN32
// The line end expected in the file. The tests hand the writer "\n" and expect this in its place,
// inside a message as well as at its end.
const std::string NEWLINE = "\r\n";
#else
const std::string NEWLINE = "\n";
#endif

// Gives each test a folder of its own holding an empty log/ and no log file, so a test sees just
// what its own calls wrote. Tests read the log at log_path_ but pass the writer relative_log_;
// both must name the same file.
class AgentLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so pattern must be a writable string; afterwards
        // it holds the created folder's name.
        std::string pattern = (fs::temp_directory_path() / "agent-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        fs::create_directories(folder_ + "/log");
        log_path_ = folder_ + "/log/Durnel.log";
        relative_log_ = relative_to_exe(log_path_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A name that the writer resolves, from the executable's folder, to `absolute`.
    static std::string relative_to_exe(const std::string& absolute) {
        fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
        std::string relative;
        // One "../" for each folder between the root and the executable; relative_path() drops the
        // root itself, which would otherwise count as a step. From /build/tests the result is
        // "../../" followed by "tmp/...", the target without its leading slash.
        for (const auto& part : exe_dir.relative_path()) {
            (void)part;
            relative += "../";
        }
        return relative + fs::path(absolute).relative_path().string();
    }

    std::string folder_;
    std::string log_path_;
    std::string relative_log_;
};

// The prefix expected for an entry written at `when`, in local time and with the blank that ends
// it. Month and day have two digits, but hour, minute and second are not padded: seven minutes and
// nine seconds past three gives "3:7:9".
std::string timestamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::snprintf(text, sizeof text, "[%d-%02d-%02d %d:%d:%d] ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Pins the local hour below 10 for the duration of a test.
class SingleDigitHour {
public:
    // A POSIX TZ offset counts hours west of UTC and is subtracted, so an offset of the UTC hour
    // less 3 makes the local hour 3. At 17 h UTC the zone is "TST14" and 17 - 14 = 3; at 0 h it is
    // "TST-3" and 0 + 3 = 3.
    SingleDigitHour() {
        const char* old = std::getenv("TZ");
        had_old_ = old != nullptr;
        if (had_old_) old_ = old;
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::string zone = "TST" + std::to_string(utc.tm_hour - 3);
        setenv("TZ", zone.c_str(), 1);
        // localtime_r need not look at TZ again by itself, so the change is made effective here,
        // and again when the old value returns.
        tzset();
    }
    ~SingleDigitHour() {
        // A TZ that was not set is removed rather than set to something, so later tests find the
        // environment as it was.
        if (had_old_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
        tzset();
    }

private:
    bool had_old_ = false;
    std::string old_;
};

TEST_F(AgentLogTest, EntryIsTimestampTagMessageAndLineEnd) {
    SingleDigitHour zone;
    // The writer reads the clock itself somewhere between these two readings. The second may turn
    // during the call, so a line stamped with either time is accepted.
    std::time_t before = std::time(nullptr);
    write_agent_log(ERROR, relative_log_.c_str(), "Failed on port[%s] after %d tries", "127.0.0.1:9998", 3);
    std::time_t after = std::time(nullptr);

    std::string line = read_file(log_path_);
    std::string message = "[ERROR] Failed on port[127.0.0.1:9998] after 3 tries" + NEWLINE;
    EXPECT_TRUE(line == timestamp(before) + message || line == timestamp(after) + message) << line;
    // Checks the unpadded hour without relying on timestamp(), which could share a mistake with
    // the writer. [^] matches line ends too, which a dot would not.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d 3:\d{1,2}:\d{1,2}\] \[ERROR\] [^]*)")))
        << line;
}

TEST_F(AgentLogTest, MessageIsWrittenAsFormattedAndEntriesAppend) {
    struct Case {
        const char* what;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"percent signs kept", "C:%TEMP%\\100%", "C:%TEMP%\\100%"},
        {"inner line end", "first\nsecond", "first" + NEWLINE + "second"},
    };
    std::string expected_log;
    for (const Case& c : cases) {
        // The text goes in as an argument to "%s", because as the format itself its percent signs
        // would be read as conversions.
        write_agent_log(ERROR, relative_log_.c_str(), "%s", c.message.c_str());
        expected_log += "[ERROR] " + c.expected + NEWLINE;
    }
    std::string log = read_file(log_path_);
    // Removes each timestamp with its blank, as the times vary. What remains also shows that the
    // second line of a message gets no timestamp or tag of its own.
    std::string without_timestamps = std::regex_replace(log, std::regex(R"(\[\d+-\d+-\d+ \d+:\d+:\d+\] )"), "");
    EXPECT_EQ(without_timestamps, expected_log);
}

// `count` copies of `piece` after `lead`.
std::string repeated(const std::string& lead, const std::string& piece, size_t count) {
    std::string text = lead;
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST_F(AgentLogTest, LongLinesAreCutToTheCapWithAMarker) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Two-byte characters at either parity, so that one of them straddles the cut.
    const Case cases[] = {
        {"one-byte characters", std::string(30000, 'x')},
        {"two-byte characters", repeated("", "\xC3\xA9", LOG_LINE_MAX)},
        {"two-byte characters after one byte", repeated("y", "\xC3\xA9", LOG_LINE_MAX)},
    };
    const std::string marker = LOG_LINE_CUT_MARKER;
    for (const Case& c : cases) {
        for (bool library_line : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (library_line ? ", library line" : ", agent entry"));
            // Starts each round without a file, so the whole log is the one line under test.
            fs::remove(log_path_);
            if (library_line) {
                append_log_line(relative_log_.c_str(), c.text.c_str());
            } else {
                write_agent_log(ERROR, relative_log_.c_str(), "%s", c.text.c_str());
            }
            std::string log = read_file(log_path_);
            // Fatal, because the lengths subtracted below are unsigned: with a shorter log they
            // would wrap round to huge positions.
            ASSERT_GT(log.size(), marker.size() + NEWLINE.size());
            ASSERT_EQ(log.substr(log.size() - NEWLINE.size()), NEWLINE) << "one line";
            std::string line = log.substr(0, log.size() - NEWLINE.size());
            EXPECT_LE(line.size(), LOG_LINE_MAX);
            // The cap counts the marker but not the line end. A character that straddles the cut
            // is dropped whole, so the line may fall short by up to 3 bytes, the most a four-byte
            // UTF-8 character can lose.
            EXPECT_GE(line.size(), LOG_LINE_MAX - 3);
            ASSERT_EQ(line.substr(line.size() - marker.size()), marker);

            std::string kept = line.substr(0, line.size() - marker.size());
            // The 8 is the length of "[ERROR] ". An agent entry's text starts after its timestamp
            // and tag, a library line's at once.
            size_t text_start = library_line ? 0 : kept.find("[ERROR] ") + 8;
            EXPECT_EQ(c.text.compare(0, kept.size() - text_start, kept, text_start), 0) << "kept text is the start";
            // 0xC3 is the first byte of the two-byte character, so a kept text ending in it was
            // cut in the middle.
            EXPECT_NE(kept.back(), '\xC3') << "half a character kept";
        }
    }
}

// A budget of log bytes (the bound on CGI programs' standard error) is only
// as good as the count of what a line adds.
TEST_F(AgentLogTest, LineSizeIsWhatAppendingTheLineAddsToTheFile) {
    // Covers the cases where the count differs from the text's own length: the added line end,
    // inner line ends that may take two bytes, and long lines cut to the cap.
    const std::string lines[] = {"", "short", "first\nsecond\n", std::string(30000, 'x'),
                                 repeated("y", "\xC3\xA9", LOG_LINE_MAX), std::string(LOG_LINE_MAX, '\n')};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 20) + "... of " + std::to_string(line.size()) + " bytes");
        // The file keeps growing from line to line, so only the difference counts.
        const size_t before = read_file(log_path_).size();
        append_log_line(relative_log_.c_str(), line.c_str());
        EXPECT_EQ(read_file(log_path_).size() - before, log_line_size(line.c_str()));
    }
}

TEST_F(AgentLogTest, SizeLimitDecidesWhetherTheFileIsReplaced) {
    struct Case {
        const char* what;
        off_t existing_size;
        LogLevel level;
        off_t expected_prefix;  // bytes of the old file still in front of the entry; -1: no entry
    };
    const Case cases[] = {
        {"over the limit: replaced", LOG_SIZE_LIMIT + 1, ERROR, 0},
        {"exactly the limit: appended", LOG_SIZE_LIMIT, ERROR, LOG_SIZE_LIMIT},
        {"small: appended", 10, ERROR, 10},
        {"debug leaves even an oversized file alone", LOG_SIZE_LIMIT + 1, DEBUG, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_path_);
        {
            std::FILE* file = std::fopen(log_path_.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
        }
        // Extends the empty file to the wanted size with zero bytes, which cannot be mistaken for
        // the '[' that starts an entry.
        ASSERT_EQ(truncate(log_path_.c_str(), c.existing_size), 0);
        // Held open across the write: a deleted file would show no name left.
        int held = open(log_path_.c_str(), O_RDONLY);
        ASSERT_GE(held, 0);

        write_agent_log(c.level, relative_log_.c_str(), "%s", "entry");

        struct stat held_status {};
        ASSERT_EQ(fstat(held, &held_status), 0);
        close(held);
        // Deleting the file would drop the held descriptor's link count to 0, even if a new file
        // had taken its name.
        EXPECT_EQ(held_status.st_nlink, 1u) << "the file is kept in place, not deleted and re-created";
        struct stat status {};
        ASSERT_EQ(stat(log_path_.c_str(), &status), 0);
        if (c.expected_prefix < 0) {
            EXPECT_EQ(status.st_size, c.existing_size);
            continue;
        }
        std::string entry_end = "[ERROR] entry" + NEWLINE;
        EXPECT_GT(status.st_size, c.expected_prefix);
        std::FILE* file = std::fopen(log_path_.c_str(), "r");
        ASSERT_NE(file, nullptr);
        // Skips the old bytes that should remain. In the replaced case that is none, so the entry
        // must start the file.
        ASSERT_EQ(fseeko(file, c.expected_prefix, SEEK_SET), 0);
        char tail[256] = {};
        size_t read = std::fread(tail, 1, sizeof tail - 1, file);
        std::fclose(file);
        std::string written(tail, read);
        EXPECT_EQ(written.front(), '[');
        EXPECT_EQ(written.substr(written.size() - entry_end.size()), entry_end);
        // Old bytes plus entry must make up the whole file. After a replacement the size is thus
        // the entry's alone, with nothing left of the old LOG_SIZE_LIMIT + 1 bytes.
        EXPECT_EQ(status.st_size, c.expected_prefix + static_cast<off_t>(written.size()));
    }
}

TEST_F(AgentLogTest, MissingFolderLosesTheEntryAndCreatesNothing) {
    fs::remove_all(folder_ + "/log");
    write_agent_log(ERROR, relative_log_.c_str(), "%s", "lost");
    // The level that writes nothing must not create the folder either.
    write_agent_log(DEBUG, relative_log_.c_str(), "%s", "lost too");
    EXPECT_FALSE(fs::exists(folder_ + "/log"));
}

TEST_F(AgentLogTest, DebugEntryCreatesNoFile) {
    write_agent_log(DEBUG, relative_log_.c_str(), "%s", "dropped");
    EXPECT_FALSE(fs::exists(log_path_));
}

}  // namespace
