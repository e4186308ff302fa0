// Exit while the service is busy: a request already being answered still
// gets its whole reply, nothing a client or a CGI program does keeps the
// process alive past the grace period, and no CGI program, nor anything one
// left running in the background, outlives the agent.  While it serves,
// what CGI programs left behind is reaped as soon as it ends.
// Time limits here are generous hang detectors, not performance checks.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installation.h"

using namespace tavro_test;

namespace {

// Far beyond the grace period: only a hang takes this long.
constexpr int HANG_TIMEOUT_MS = 30000;

std::vector<pid_t> read_pids(const std::string& path) {
    std::istringstream text(read_file(path));
    std::vector<pid_t> pids;
    for (pid_t pid; text >> pid;) pids.push_back(pid);
    return pids;
}

// Kills whatever a failed test left running, so that one failure does not
// leave processes behind on the machine.
void kill_leftovers(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        if (process_alive(pid)) kill(pid, SIGKILL);
    }
}

struct Site {
    Installation installation;
    int port = 0;

    std::string file(const std::string& name) const { return installation.root() + "/" + name; }
};

TEST(ExitTest, RequestInFlightGetsItsWholeReplyWhileThePortClosesAtOnce) {
    Site site;
    // Half the reply, then a wait for the test's signal, then the rest.
    site.installation.add_page(
        "slow.cgi",
        "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nfirst half;'\n: > '" + site.file("started") +
            "'\nwhile [ ! -e '" + site.file("release") + "' ]; do sleep 0.01; done\nprintf 'second half'\n",
        true);
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site.installation, site.port);
    ASSERT_TRUE(agent->running());

    auto reply = std::async(std::launch::async, [&] { return http_get(site.port, "/slow.cgi"); });
    ASSERT_TRUE(wait_until([&] { return path_exists(site.file("started")); }, HANG_TIMEOUT_MS));

    kill(agent->pid(), SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !port_accepts("127.0.0.1", site.port); }, HANG_TIMEOUT_MS))
        << "the port stays open during the stop";
    EXPECT_TRUE(agent->running()) << "the stop did not wait for the request";
    write_file(site.file("release"), "");

    HttpReply answered = reply.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "first half;second half");
    EXPECT_EQ(agent->wait_exit(HANG_TIMEOUT_MS), 0);
    EXPECT_EQ(site.installation.log(), "");
}

// Each row holds the service busy in a way that must not hold Exit.
struct Holder {
    const char* name;
    std::function<void(Site&, std::vector<std::unique_ptr<ClientConnection>>&)> hold;
};

// A CGI program that never ends and has started a child that never ends
// either and keeps the reply pipe open; both write their process IDs.
std::string endless_cgi(const Site& site) {
    std::string pids = site.file("cgi.pids");
    return "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nstarted'\n"
           "sleep 1000 &\necho $! >> '" + pids + "'\necho $$ >> '" + pids + "'\n"
           "while :; do sleep 1; done\n";
}

// A CGI program that answers and ends, leaving a child in the background
// that holds its reply open (`hold`) or not; it writes the child's process ID.
std::string leaving_cgi(const Site& site, bool hold) {
    return "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nleft a child'\n"
           "sleep 1000 " + std::string(hold ? "" : ">/dev/null 2>&1 ") + "&\necho $! >> '" +
           site.file("cgi.pids") + "'\n";
}

// `command` as the text of a double-quoted shell word: its own expansions
// happen in the shell that runs it.
std::string escaped_for_double_quotes(const std::string& command) {
    std::string escaped;
    for (char c : command) {
        if (c == '$' || c == '"' || c == '\\' || c == '`') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A CGI program that answers and ends, leaving a child in a session of its
// own, so outside the program's process group: started directly, or by an
// intermediate process that ends at once (`double_fork`), as daemons are.
// It writes the child's process ID.
std::string escaping_cgi(const Site& site, bool double_fork) {
    const std::string start = "setsid sleep 1000 >/dev/null 2>&1 </dev/null & echo $! >> '" + site.file("cgi.pids") + "'";
    return "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nleft a child'\n" +
           (double_fork ? "sh -c \"" + escaped_for_double_quotes(start) + "\" >/dev/null 2>&1 &\nwait\n" : start + "\n");
}

TEST(ExitTest, NothingHoldsExitPastTheGraceAndNoCgiProgramSurvives) {
    const Holder holders[] = {
        {"CGI program that never ends, with a child of its own",
         [](Site& site, auto& clients) {
             clients.push_back(std::make_unique<ClientConnection>(site.port));
             clients.back()->send_bytes("GET /endless.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
             ASSERT_TRUE(wait_until([&] { return read_pids(site.file("cgi.pids")).size() == 2; },
                                    HANG_TIMEOUT_MS));
         }},
        {"ended CGI program's child in the background, its request over",
         [](Site& site, auto&) {
             EXPECT_EQ(http_get(site.port, "/leaves.cgi").body, "left a child");
             ASSERT_TRUE(wait_until([&] { return read_pids(site.file("cgi.pids")).size() == 1; },
                                    HANG_TIMEOUT_MS));
         }},
        // The end of a program's output reaches the agent before the
        // program's own end: a program that goes on a moment after its
        // output has ended is ending, not cut short with its group.
        {"ended CGI program's child in the background, the program ending after its output",
         [](Site& site, auto&) {
             EXPECT_EQ(http_get(site.port, "/lingers.cgi").body, "left a child");
             ASSERT_TRUE(wait_until([&] { return read_pids(site.file("cgi.pids")).size() == 1; },
                                    HANG_TIMEOUT_MS));
         }},
        {"ended CGI program's child in the background, holding the reply open",
         [](Site& site, auto& clients) {
             clients.push_back(std::make_unique<ClientConnection>(site.port));
             clients.back()->send_bytes("GET /holds.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
             ASSERT_TRUE(wait_until([&] { return read_pids(site.file("cgi.pids")).size() == 1; },
                                    HANG_TIMEOUT_MS));
         }},
        {"ended CGI program's child in a session of its own",
         [](Site& site, auto&) {
             EXPECT_EQ(http_get(site.port, "/escapes.cgi").body, "left a child");
             ASSERT_TRUE(wait_until([&] { return read_pids(site.file("cgi.pids")).size() == 1; },
                                    HANG_TIMEOUT_MS));
         }},
        {"double-forked daemon of an ended CGI program",
         [](Site& site, auto&) {
             EXPECT_EQ(http_get(site.port, "/daemon.cgi").body, "left a child");
             ASSERT_TRUE(wait_until([&] { return read_pids(site.file("cgi.pids")).size() == 1; },
                                    HANG_TIMEOUT_MS));
         }},
        {"client that never sends its request",
         [](Site& site, auto& clients) {
             clients.push_back(std::make_unique<ClientConnection>(site.port));
         }},
        {"client that stops in the middle of its request head",
         [](Site& site, auto& clients) {
             clients.push_back(std::make_unique<ClientConnection>(site.port));
             clients.back()->send_bytes("GET /big.bin HTTP/1.1\r\nHost: 12");
         }},
        {"download the client never reads",
         [](Site& site, auto& clients) {
             clients.push_back(std::make_unique<ClientConnection>(site.port));
             clients.back()->send_bytes("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
             ASSERT_EQ(clients.back()->receive(12), "HTTP/1.1 200");
         }},
        {"every worker busy with one of each",
         [](Site& site, auto& clients) {
             for (int i = 0; i < 4; ++i) {
                 clients.push_back(std::make_unique<ClientConnection>(site.port));
                 clients.back()->send_bytes("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                 clients.push_back(std::make_unique<ClientConnection>(site.port));
             }
             clients.push_back(std::make_unique<ClientConnection>(site.port));
             clients.back()->send_bytes("GET /endless.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
             ASSERT_TRUE(wait_until([&] { return read_pids(site.file("cgi.pids")).size() == 2; },
                                    HANG_TIMEOUT_MS));
         }},
    };

    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        Site site;
        site.installation.add_page("endless.cgi", endless_cgi(site), true);
        site.installation.add_page("leaves.cgi", leaving_cgi(site, false), true);
        site.installation.add_page("holds.cgi", leaving_cgi(site, true), true);
        site.installation.add_page("lingers.cgi", leaving_cgi(site, false) + "exec >&- 2>&-\nsleep 1\n", true);
        site.installation.add_page("escapes.cgi", escaping_cgi(site, false), true);
        site.installation.add_page("daemon.cgi", escaping_cgi(site, true), true);
        site.installation.add_page("big.bin", "");
        // Far more than the socket buffers hold; sparse, so it costs no disk.
        ASSERT_EQ(truncate((site.installation.htdocs() + "/big.bin").c_str(), 256 << 20), 0);
        std::unique_ptr<AgentProcess> agent = start_on_free_port(site.installation, site.port);
        ASSERT_TRUE(agent->running());

        std::vector<std::unique_ptr<ClientConnection>> clients;
        holder.hold(site, clients);
        for (const auto& client : clients) ASSERT_TRUE(client->connected());
        std::vector<pid_t> cgi_pids = read_pids(site.file("cgi.pids"));
        for (pid_t pid : cgi_pids) EXPECT_TRUE(process_alive(pid)) << "process " << pid;

        EXPECT_EQ(agent->stop(SIGTERM, HANG_TIMEOUT_MS), 0);
        for (pid_t pid : cgi_pids) {
            EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, HANG_TIMEOUT_MS))
                << "process " << pid << " survived";
        }
        EXPECT_EQ(site.installation.log(), "") << "a request cut by the stop is not an error";
        kill_leftovers(cgi_pids);
    }
}

// The agent adopts what an ended CGI program left in the background (it is
// the children's subreaper), so it must reap each as it ends, with no
// request to prompt it: a zombie left behind holds its process ID until the
// agent ends.  After each child, the agent goes on serving.
TEST(ExitTest, ChildrenLeftByCgiProgramsAreReapedWhenTheyEnd) {
    Site site;
    site.installation.add_page("leaves.cgi", leaving_cgi(site, false), true);
    site.installation.add_page("page.txt", "page");
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site.installation, site.port);
    ASSERT_TRUE(agent->running());
    auto reaped = [](pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; };

    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("child " + std::to_string(round));
        EXPECT_EQ(http_get(site.port, "/leaves.cgi").body, "left a child");
        std::vector<pid_t> children = read_pids(site.file("cgi.pids"));
        ASSERT_EQ(children.size(), round);
        const pid_t child = children.back();
        ASSERT_TRUE(process_alive(child));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        EXPECT_TRUE(wait_until([&] { return reaped(child); }, HANG_TIMEOUT_MS))
            << "process " << child << " ended and was never reaped";
        EXPECT_EQ(http_get(site.port, "/page.txt").body, "page");
    }
    EXPECT_EQ(agent->stop(SIGTERM, HANG_TIMEOUT_MS), 0);
    kill_leftovers(read_pids(site.file("cgi.pids")));
}

// Some launchers start a program with standard input, output and error
// closed.  Descriptors the agent opens must not take their places: a
// library's stray write to standard output would go into whatever landed on
// descriptor 1 (the pipe that carries Exit, before the fix), and a CGI
// program's reply must still reach its client.
TEST(ExitTest, StartedWithStandardStreamsClosedServesAndEndsOnlyOnExit) {
    std::string launcher_folder = (std::filesystem::temp_directory_path() / "tavro-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(launcher_folder.data()), nullptr);
    struct RemovedAtEnd {
        std::string path;
        ~RemovedAtEnd() { std::filesystem::remove_all(path); }
    } removed{launcher_folder};
    const std::string launcher = launcher_folder + "/closing-launcher";
    write_file(launcher, "#!/bin/sh\nexec \"$@\" <&- >&- 2>&-\n", true);

    Installation installation("tavro-agent-", tested_agent_binary(), launcher);
    installation.add_page("hello.cgi",
                          "#!/bin/sh\necho 'a line on standard error' >&2\n"
                          "printf 'Content-Type: text/plain\\r\\n\\r\\nhello'\n",
                          true);
    const int port = free_port();
    installation.set_listen_spec("127.0.0.1:" + std::to_string(port));
    AgentProcess agent(installation, port);
    ASSERT_TRUE(agent.running());

    const std::string descriptors = "/proc/" + std::to_string(agent.pid()) + "/fd/";
    for (const char* standard : {"0", "1", "2"}) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(descriptors + standard, error).string(), "/dev/null") << "descriptor " << standard;
    }
    // What a library's stray write to standard output would do.
    int standard_output = open((descriptors + "1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (standard_output >= 0) {
        EXPECT_EQ(write(standard_output, "\n", 1), 1);
        close(standard_output);
    }

    HttpReply reply = http_get(port, "/hello.cgi");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "hello");
    EXPECT_TRUE(agent.running()) << "a write to standard output is no Exit";
    EXPECT_EQ(agent.stop(SIGTERM, HANG_TIMEOUT_MS), 0);
    EXPECT_NE(installation.log().find("a line on standard error"), std::string::npos) << installation.log();
}

}  // namespace
