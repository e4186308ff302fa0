// The log in a folder that other accounts can write, as the Debian package
// shares it: whatever another account leaves at the log's name (a link to a
// file of the user's, a FIFO, an outgrown log of its own), the agent writes
// only a regular file of its own, never through a link, and no client can
// make it grow without bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "core/agent_log.h"
#include "installation.h"

namespace fs = std::filesystem;
using namespace tavro_test;

namespace {

// Text another account would like to see the agent write into.
const char* const VICTIM_CONTENT = "# the user's own file\n";

// A request path a shell would run if it were appended to a profile script.
std::string hostile_path(size_t length) {
    std::string path = "/x;id>/tmp/owned;#";
    return path + std::string(length - path.size(), 'a');
}

// A CGI program without a header block: the HTTP library logs an error line
// for each request to it.
const char* const BROKEN_CGI = "#!/bin/sh\necho no header block\n";

TEST(SharedLogTest, OnlyARegularFileOfItsOwnIsWritten) {
    struct Case {
        const char* what;
        // Puts something at the log's name; the user's file is `victim`.
        std::function<void(const Installation&, const std::string& victim)> plant;
        bool serve;  // true: run and log requests; false: fail at start
    };
    auto symlink_to_victim = [](const Installation& i, const std::string& victim) {
        fs::create_symlink(victim, i.log_path());
    };
    const Case cases[] = {
        {"symbolic link, start-up failure", symlink_to_victim, false},
        {"symbolic link, logged requests", symlink_to_victim, true},
        {"hard link, start-up failure",
         [](const Installation& i, const std::string& victim) { fs::create_hard_link(victim, i.log_path()); },
         false},
        {"hard link, logged requests",
         [](const Installation& i, const std::string& victim) { fs::create_hard_link(victim, i.log_path()); },
         true},
        {"dangling symbolic link, start-up failure",
         [](const Installation& i, const std::string& victim) {
             fs::remove(victim);
             fs::create_symlink(victim, i.log_path());
         },
         false},
        {"FIFO with a reader, start-up failure",
         [](const Installation& i, const std::string&) { ASSERT_EQ(mkfifo(i.log_path().c_str(), 0666), 0); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation;
        installation.add_page("broken.cgi", BROKEN_CGI, true);
        std::string victim = installation.root() + "/victim-profile";
        write_file(victim, VICTIM_CONTENT);
        fs::remove(installation.log_path());
        c.plant(installation, victim);
        bool fifo = fs::is_fifo(installation.log_path());
        // A reader on the FIFO, so that a write into it would not fail at once.
        int fifo_reader = fifo ? open(installation.log_path().c_str(), O_RDONLY | O_NONBLOCK) : -1;

        if (c.serve) {
            int port = 0;
            std::unique_ptr<AgentProcess> agent = start_on_free_port(installation, port);
            ASSERT_TRUE(agent->running());
            EXPECT_EQ(http_get(port, hostile_path(4100)).status, 404);
            EXPECT_EQ(http_get(port, "/broken.cgi").status / 100, 5);
            EXPECT_EQ(agent->stop(SIGTERM), 0);
        } else {
            fs::remove_all(installation.htdocs());
            AgentProcess agent(installation, -1);
            EXPECT_EQ(agent.wait_exit(), 1);
        }

        if (fifo) {
            char byte;
            EXPECT_LE(read(fifo_reader, &byte, 1), 0) << "the agent wrote into the FIFO";
            close(fifo_reader);
        } else if (fs::exists(victim)) {
            EXPECT_EQ(read_file(victim), VICTIM_CONTENT);
        } else {
            EXPECT_FALSE(fs::exists(victim)) << "the agent created a file through the link";
        }
    }
}

// Runs the agent as another account (uid 65534, group "users") than the one
// that owns the log, in a log folder set up as the Debian package sets it up.
TEST(SharedLogTest, AnOutgrownLogOfAnotherAccountIsEmptiedInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    const uid_t owner = 65533, agent_user = 65534;
    const gid_t users = 100;

    std::string launcher_folder = (fs::temp_directory_path() / "tavro-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(launcher_folder.data()), nullptr);
    std::string launcher = launcher_folder + "/as-other-user";
    write_file(launcher,
               "#!/bin/sh\nexec setpriv --reuid=" + std::to_string(agent_user) + " --regid=" +
                   std::to_string(users) + " --clear-groups -- \"$1\"\n",
               true);
    ASSERT_EQ(chmod(launcher_folder.c_str(), 0755), 0);
    {
        Installation installation("tavro-agent-", tested_agent_binary(), launcher);
        ASSERT_EQ(chmod(installation.root().c_str(), 0755), 0);
        std::string log_folder = installation.log_dir();
        ASSERT_EQ(chown(log_folder.c_str(), 0, users), 0);
        ASSERT_EQ(chmod(log_folder.c_str(), 03775), 0);
        write_file(installation.log_path(), "old lines\n");
        ASSERT_EQ(truncate(installation.log_path().c_str(), LOG_SIZE_LIMIT + 1), 0);
        ASSERT_EQ(chown(installation.log_path().c_str(), owner, users), 0);
        ASSERT_EQ(chmod(installation.log_path().c_str(), 0664), 0);
        fs::remove_all(installation.htdocs());

        AgentProcess agent(installation, -1);
        EXPECT_EQ(agent.wait_exit(), 1);

        struct stat status {};
        ASSERT_EQ(stat(installation.log_path().c_str(), &status), 0);
        std::string log = installation.log();
        EXPECT_LT(status.st_size, 1000) << "the outgrown log was not emptied";
        EXPECT_EQ(log.rfind("[", 0), 0u) << log.substr(0, 200);
        EXPECT_NE(log.find("[ERROR] Invalid root directory: ["), std::string::npos) << log.substr(0, 200);
        EXPECT_EQ(status.st_uid, owner);
        EXPECT_EQ(status.st_gid, users);
        EXPECT_EQ(status.st_mode & 07777, 0664u) << "the log must stay writable by the group";
    }
    fs::remove_all(launcher_folder);
}

TEST(SharedLogTest, NoClientCanGrowTheLogWithoutBound) {
    Installation installation;
    installation.add_page("broken.cgi", BROKEN_CGI, true);
    int port = 0;
    std::unique_ptr<AgentProcess> agent = start_on_free_port(installation, port);
    ASSERT_TRUE(agent->running());

    const int requests = 1000;
    for (int i = 0; i < requests; ++i) {
        HttpReply reply = http_get(port, "/" + std::string(12 * 1024, 'a'));
        ASSERT_EQ(reply.status, 404) << "request " << i << "; the agent " << (agent->running() ? "runs" : "has ended")
                                     << "; reply: " << reply.raw.substr(0, 200);
    }
    EXPECT_LE(installation.log().size(), requests * (LOG_LINE_MAX + 1));

    // The library's line about a request repeats the request's target: a
    // long one is cut, and the line keeps the library's own form.
    std::string long_target = "/broken.cgi/" + std::string(3000, 'p');
    EXPECT_EQ(http_get(port, long_target).status / 100, 5);
    EXPECT_EQ(agent->stop(SIGTERM), 0);

    std::istringstream lines(installation.log());
    std::string line;
    std::string cut_line;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), LOG_LINE_MAX) << line.substr(0, 200);
        if (line.find(long_target.substr(0, 100)) != std::string::npos) cut_line = line;
    }
    ASSERT_FALSE(cut_line.empty()) << installation.log().substr(0, 2000);
    EXPECT_TRUE(std::regex_search(cut_line, std::regex(R"(^\[\d{10}\] \[error\] \[client 127\.0\.0\.1\] GET /broken\.cgi/ppp)")))
        << cut_line;
    EXPECT_EQ(cut_line.substr(cut_line.size() - std::strlen(LOG_LINE_CUT_MARKER)), LOG_LINE_CUT_MARKER);
}

}  // namespace
