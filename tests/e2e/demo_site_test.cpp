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

#include <cstdlib>
#include <memory>
#include <string>

#include "demo_site.h"
#include "installation.h"

using namespace tavro_test;

namespace {

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DemoSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run_shell("cmake --install '" TAVRO_BUILD_DIR "' --prefix '" + installation_.root() + "' >/dev/null"),
                  0);
        agent_ = start_on_free_port(installation_, port_);
        ASSERT_TRUE(agent_->running());
    }
    void TearDown() override { EXPECT_EQ(agent_->stop(SIGTERM), 0); }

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

}  // namespace
