// The running agent against what stands in the document folder but cannot
// be checked or read as a file: a folder whose password file is a link to
// nowhere, a folder, a FIFO or a file the agent's account may not read, and
// pages that are FIFOs, devices or sockets.  Whatever stands there, nothing
// of a protected folder is served without its login, no request waits on a
// file that never ends, and Exit still ends the agent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "installation.h"

using namespace tavro_test;

namespace {

namespace fs = std::filesystem;

const char* const SECRET = "secret-behind-a-password-4be1";
// Left in the document folder by a protected folder's program whenever it runs.
const char* const PROGRAM_RAN_FILE = "protected-program-ran";
// The account the agent runs as when the test can choose one, and the group
// every file of the installation can be read by.
constexpr uid_t AGENT_USER = 65534;
constexpr gid_t USERS_GROUP = 100;

// A launcher that runs the agent as AGENT_USER, in a folder of its own.
class OtherAccountLauncher {
public:
    OtherAccountLauncher() {
        folder_ = (fs::temp_directory_path() / "tavro-launcher-XXXXXX").string();
        if (mkdtemp(folder_.data()) == nullptr) return;
        path_ = folder_ + "/as-other-user";
        write_file(path_,
                   "#!/bin/sh\nexec setpriv --reuid=" + std::to_string(AGENT_USER) + " --regid=" +
                       std::to_string(USERS_GROUP) + " --clear-groups -- \"$1\"\n",
                   true);
        chmod(folder_.c_str(), 0755);
    }
    ~OtherAccountLauncher() { fs::remove_all(folder_); }
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// A protected folder: a secret page, a program and, at "<folder>/.htpasswd",
// whatever `make_password_file` puts there.
void add_protected_folder(Installation& site, const std::string& folder,
                          void (*make_password_file)(const std::string& path)) {
    site.add_page(folder + "/secret.txt", SECRET);
    site.add_page(folder + "/run.cgi",
                  std::string("#!/bin/sh\ntouch ../") + PROGRAM_RAN_FILE +
                      "\nprintf 'Content-Type: text/plain\\r\\n\\r\\n" + SECRET + "'\n",
                  true);
    make_password_file(site.htdocs() + "/" + folder + "/.htpasswd");
}

void bind_unix_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);  // the socket file stays
}

}  // namespace

TEST(FailClosedTest, AFolderWhosePasswordFileCannotBeReadServesNothing) {
    const bool as_other_account = geteuid() == 0;
    OtherAccountLauncher launcher;
    Installation site("tavro-agent-", tested_agent_binary(), as_other_account ? launcher.path() : "");
    add_protected_folder(site, "readable", [](const std::string& path) {
        write_file(path, "alice:mydomain.com:0123456789abcdef0123456789abcdef\n");
    });
    add_protected_folder(site, "dangling", [](const std::string& path) {
        ASSERT_EQ(symlink("/nonexistent/tavro-passwords", path.c_str()), 0);
    });
    add_protected_folder(site, "folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); });
    add_protected_folder(site, "fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); });
    add_protected_folder(site, "unreadable", [](const std::string& path) {
        write_file(path, "alice:mydomain.com:0123456789abcdef0123456789abcdef\n");
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);  // the owner's alone: root's
    });
    if (as_other_account) {
        ASSERT_EQ(chmod(site.root().c_str(), 0755), 0);
        ASSERT_EQ(chown(site.log_dir().c_str(), AGENT_USER, USERS_GROUP), 0);
        ASSERT_EQ(chown(site.htdocs().c_str(), AGENT_USER, USERS_GROUP), 0);
    }
    int port = 0;
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site, port);
    ASSERT_TRUE(agent->running());

    struct Case {
        const char* folder;
        int status;  // of every request into the folder
    };
    const Case cases[] = {
        {"readable", 401},  // the control: a password file that can be read asks for a login
        {"dangling", 403},
        {"folder", 403},
        {"fifo", 403},
        {"unreadable", as_other_account ? 403 : 401},
    };
    for (const Case& c : cases) {
        for (const std::string target : {"/secret.txt", "/", "/run.cgi", "/missing.txt"}) {
            const std::string path = std::string("/") + c.folder + target;
            SCOPED_TRACE(path);
            const std::size_t log_before = site.log().size();
            HttpReply reply = parse_reply(raw_exchange(
                port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n"));
            EXPECT_EQ(reply.status, c.status) << reply.raw;
            EXPECT_EQ(reply.raw.find(SECRET), std::string::npos) << reply.raw;
            if (c.status == 403) {
                // One line, naming the password file, for each refusal.
                const std::string added = site.log().substr(log_before);
                EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
                EXPECT_NE(added.find(std::string(c.folder) + "/.htpasswd"), std::string::npos) << added;
            }
            ASSERT_TRUE(agent->running());
        }
    }
    EXPECT_FALSE(path_exists(site.htdocs() + "/" + PROGRAM_RAN_FILE)) << "a protected folder's program ran";
    EXPECT_EQ(agent->stop(SIGTERM), 0);
}

TEST(FailClosedTest, FifosDevicesAndSocketsAreNeverOpenedAndExitStillEndsTheAgent) {
    Installation site;
    ASSERT_EQ(mkfifo((site.htdocs() + "/fifo.txt").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", (site.htdocs() + "/zero.txt").c_str()), 0);
    bind_unix_socket(site.htdocs() + "/socket.txt");
    site.add_page("fifo.shtml", "A<!--#include virtual=\"fifo.txt\" -->B");
    site.add_page("zero.shtml", "A<!--#include file=\"zero.txt\" -->B");
    site.add_page("plain.txt", "plain");
    int port = 0;
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site, port);
    ASSERT_TRUE(agent->running());

    struct Case {
        const char* target;
        int status;
        const char* body;  // the whole body, or nullptr for any
    };
    const Case cases[] = {
        {"/fifo.txt", 404, nullptr},
        {"/zero.txt", 404, nullptr},
        {"/socket.txt", 404, nullptr},
        {"/fifo.shtml", 200, nullptr},
        {"/zero.shtml", 200, nullptr},
        {"/plain.txt", 200, "plain"},  // and the agent still serves
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = parse_reply(raw_exchange(port, std::string("GET ") + c.target +
                                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                             "Connection: close\r\n\r\n"));
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body) << reply.raw;
        }
        // An include of what is no file puts nothing of it in the page.
        if (reply.status == 200 && c.body == nullptr) {
            EXPECT_EQ(reply.body.front(), 'A') << reply.raw;
            EXPECT_EQ(reply.body.back(), 'B') << reply.raw;
            EXPECT_LT(reply.body.size(), 200u) << reply.raw.substr(0, 300);
        }
    }
    EXPECT_EQ(agent->stop(SIGTERM), 0);
}
