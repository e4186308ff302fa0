// The demo site that `make run`, the Debian package and the Windows
// installer put in front of every user, installed by this build's install
// rules (as `make stage` does) into a temporary installation and served by
// the agent: its first page and every
// page it leads to, and the CGI program's escaping.  Also the README's way
// of making a password file: htdigest, then the folder asks for and takes
// that login.

#include <civetweb.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "demo_site.h"
#include "installation.h"

namespace fs = std::filesystem;
using namespace tavro_test;

namespace {

const std::string DEMO_SITE = TAVRO_SOURCE_DIR "/demo/htdocs";

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DemoSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(stage(), 0);
        agent_ = start_on_free_port(installation_, port_);
        ASSERT_TRUE(agent_->running());
    }
    void TearDown() override { EXPECT_EQ(agent_->stop(SIGTERM), 0); }

    // `make stage` into the installation, as `make run` does too.
    int stage() {
        return run_shell("cmake --install '" TAVRO_BUILD_DIR "' --prefix '" + installation_.root() + "' >/dev/null");
    }

    Installation installation_;
    std::unique_ptr<AgentProcess> agent_;
    int port_ = 0;
};

TEST_F(DemoSiteTest, EveryLinkFromTheFirstPageAnswersAndTheProtectedFolderTakesTheStatedLogin) {
    expect_demo_site_links_answer(port_);
    EXPECT_EQ(installation_.log(), "");
}

TEST_F(DemoSiteTest, CgiProgramGreetsTheNameItIsGivenEscaped) {
    expect_demo_greetings_escaped(port_);
    EXPECT_EQ(installation_.log(), "") << "nothing on the program's standard error";
}

// htdigest asks for the password on the terminal when there is one; without
// a controlling terminal (setsid) it reads it from standard input.  The
// README's PowerShell lines for Windows append the same line as htdigest,
// ended by CR LF.
TEST_F(DemoSiteTest, PasswordFileMadeWithHtdigestProtectsItsFolder) {
    installation_.add_page("team/notes.txt", "team notes");
    const std::string password_file = installation_.htdocs() + "/team/.htpasswd";
    struct User {
        const char* name;
        const char* password;
        const char* create_flag;  // -c starts the file, as for the first user
    };
    const User users[] = {{"alice", "correct horse", "-c "}, {"bob", "battery staple", ""}};
    for (const User& user : users) {
        ASSERT_EQ(run_shell(std::string("printf '%s\\n%s\\n' '") + user.password + "' '" + user.password +
                            "' | setsid -w htdigest " + user.create_flag + "'" + password_file + "' mydomain.com " +
                            user.name + " >/dev/null 2>&1"),
                  0)
            << user.name << ": htdigest comes with apache2-utils (scripts/install-deps.sh test)";
    }
    char carol_hash[33];
    mg_md5(carol_hash, "carol:mydomain.com:open sesame", nullptr);
    write_file(password_file, read_file(password_file) + "carol:mydomain.com:" + carol_hash + "\r\n");

    HttpReply challenge = http_get(port_, "/team/notes.txt");
    EXPECT_EQ(challenge.status, 401);
    EXPECT_NE(challenge.header("www-authenticate").find("realm=\"mydomain.com\""), std::string::npos);
    for (const User& user : {users[0], users[1], User{"carol", "open sesame", ""}}) {
        SCOPED_TRACE(user.name);
        HttpReply reply = get_with_digest_login(port_, "/team/notes.txt", user.name, user.password);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, "team notes");
        EXPECT_EQ(get_with_digest_login(port_, "/team/notes.txt", user.name, "wrong").status, 401);
    }
    EXPECT_NE(http_get(port_, "/team/.htpasswd").status, 200);
}

// The first page tells the user to put their own files in the site folder;
// the next `make run` must not take them, nor their edits of the demo's
// pages, nor their rt.xml (the fixture's own port, not the demo's).  A demo
// file they deleted comes back.
TEST_F(DemoSiteTest, StagingAgainKeepsTheUsersFilesTheirEditsAndTheirRtXml) {
    const std::string htdocs = installation_.htdocs();
    installation_.add_page("mine.html", "my page");
    installation_.add_page("mysite/tools/mine.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nmine'\n",
                           true);
    write_file(htdocs + "/index.html", "my own front page");
    fs::remove(htdocs + "/files/readme.txt");
    const std::string configuration = read_file(installation_.config_path());
    ASSERT_NE(configuration, read_file(TAVRO_SOURCE_DIR "/demo/rt.xml"));

    ASSERT_EQ(stage(), 0);
    EXPECT_EQ(http_get(port_, "/mine.html").body, "my page");
    EXPECT_EQ(http_get(port_, "/mysite/tools/mine.cgi").body, "mine");
    EXPECT_EQ(http_get(port_, "/").body, "my own front page");
    EXPECT_EQ(read_file(installation_.config_path()), configuration);
    EXPECT_EQ(read_file(htdocs + "/files/readme.txt"), read_file(DEMO_SITE + "/files/readme.txt"));
    EXPECT_EQ(installation_.log(), "");
}

// What a stage installs it records (TAVRO_STAGE_RECORD: SHA-256 and path, as
// sha256sum writes them), and the next one replaces or removes a file only
// while it is still as recorded: rows stand for what an older demo site
// installed and what a stage made before there was a record left.
TEST_F(DemoSiteTest, StagingAgainReplacesOrRemovesOnlyWhatIsStillAsStaged) {
    const std::string record_path = installation_.root() + "/" TAVRO_STAGE_RECORD;
    auto sha256 = [](const std::string& text) {
        char name[] = "/tmp/tavro-sha256-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        write_file(name, text);
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("sha256sum " + std::string(name)).c_str(), "r"), pclose);
        char hash[65] = "";
        EXPECT_EQ(std::fscanf(pipe.get(), "%64s", hash), 1);
        std::remove(name);
        return std::string(hash);
    };
    enum class Recorded { AS_IT_IS, OTHERWISE, NOT_AT_ALL };
    const std::string site = TAVRO_LAYOUT_DOCUMENT_DIR "/";
    struct Case {
        const char* what;
        std::string path;  // in the installation
        const char* content;
        Recorded recorded;
        std::string expected;  // after the stage; "" when gone
    };
    const Case cases[] = {
        {"a page only an older demo had, unchanged: removed", site + "retired/old.html", "old demo page",
         Recorded::AS_IT_IS, ""},
        {"a page only an older demo had, edited since: kept", site + "retired-edited.html", "edited by its user",
         Recorded::OTHERWISE, "edited by its user"},
        {"a demo page as an older demo had it: the current one", site + "include.shtml", "older include",
         Recorded::AS_IT_IS, read_file(DEMO_SITE + "/include.shtml")},
        {"rt.xml as an older demo had it: the current one", TAVRO_LAYOUT_CONFIG_FILE, "<config/>", Recorded::AS_IT_IS,
         read_file(TAVRO_SOURCE_DIR "/demo/rt.xml")},
        {"a demo page not recorded and changed (staged before records): kept", site + "parts/greeting.html",
         "greeting of my own", Recorded::NOT_AT_ALL, "greeting of my own"},
    };
    std::string record;
    std::istringstream lines(read_file(record_path));
    for (std::string line; std::getline(lines, line);) {
        bool listed = false;
        for (const Case& c : cases) listed = listed || (line.size() > 66 && line.substr(66) == c.path);
        if (!listed) record += line + "\n";
    }
    ASSERT_NE(record, "") << record_path;
    for (const Case& c : cases) {
        write_file(installation_.root() + "/" + c.path, c.content);
        if (c.recorded == Recorded::AS_IT_IS) record += sha256(c.content) + "  " + c.path + "\n";
        if (c.recorded == Recorded::OTHERWISE) record += sha256("as staged") + "  " + c.path + "\n";
    }
    write_file(record_path, record);

    ASSERT_EQ(stage(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = installation_.root() + "/" + c.path;
        EXPECT_EQ(path_exists(path), !c.expected.empty());
        EXPECT_EQ(read_file(path), c.expected);
    }
    EXPECT_FALSE(path_exists(installation_.htdocs() + "/retired")) << "the folder the stage emptied goes too";
}

}  // namespace
