// Start-up of the real binary in a temporary installation: every failure ends
// the process with exit code 1 after exactly one entry of the agent's own
// (possibly after the HTTP library's line about the cause); a good start
// serves and a signal stops it with exit code 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "installation.h"

namespace fs = std::filesystem;
using namespace tavro_test;

namespace {

// The pattern fits the agent's own lines: a dashed date, a time whose parts may have one or two
// digits, and an upper-case [ERROR]. A line of the HTTP library's, with a lower-case [error], does
// not match. The one group captures the message after the tag.
const std::regex AGENT_ENTRY(R"(\[\d{4}-\d\d-\d\d \d{1,2}:\d{1,2}:\d{1,2}\] \[ERROR\] (.*))");

// The agent's own entries in the log, without their timestamps.
std::vector<std::string> agent_entries(const std::string& log) {
    std::vector<std::string> entries;
    std::istringstream lines(log);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        // regex_match needs the whole line to fit, so an entry with something in front of its
        // timestamp is not counted. match[1] points into line and is copied into a string here,
        // before the next getline overwrites line.
        if (std::regex_match(line, match, AGENT_ENTRY)) entries.push_back(match[1]);
    }
    return entries;
}

// Each case gets a fresh installation, damages it through prepare, runs the agent to its exit and
// compares the single entry with the text that entry builds. The cases differ in what is broken
// and in whether a library line has to come first.
TEST(StartupFailureTest, EachFailureLogsItsEntryAndExitsWithOne) {
    struct Case {
        const char* what;
        std::function<void(Installation&, int port)> prepare;
        // A function rather than a fixed string, because the expected text can hold the
        // installation's path and the port, which are known only once the loop has made them.
        std::function<std::string(const Installation&, int port)> entry;
        const char* library_line;  // a line of the HTTP library's that must come first, or ""
        // The default lets a case leave the prefix out; only the case about a comma in the path
        // sets its own.
        const char* name_prefix = "tavro-agent-";
    };
    auto cant_load = [](const Installation&, int) { return std::string("Can't load xml"); };
    // The returned lambda copies the pointer, not the text. That is enough for string literals,
    // which last for the whole run; a pointer to a temporary string would dangle by the time the
    // loop calls it.
    auto invalid_root = [](const char* reason) {
        return [reason](const Installation& i, int) {
            return "Invalid root directory: [" + i.bin_dir() + "/./htdocs]: " + reason;
        };
    };
    auto port_used = [](const char* spec_suffix) {
        return [spec_suffix](const Installation&, int port) {
            return "Failed to start Agent. The port[127.0.0.1:" + std::to_string(port) + spec_suffix +
                   "] is used by another application.";
        };
    };
    const Case cases[] = {
        {"configuration file missing", [](Installation& i, int) { fs::remove(i.config_path()); }, cant_load, ""},
        {"configuration file empty", [](Installation& i, int) { write_file(i.config_path(), ""); }, cant_load, ""},
        {"configuration file unreadable: a folder",
         [](Installation& i, int) {
             // The file has to go first, since a folder cannot be created at a path that a regular
             // file holds.
             fs::remove(i.config_path());
             fs::create_directories(i.config_path());
         },
         cant_load, ""},
        // Whatever sits at the configuration's path must not hold up or exhaust the start.
        {"configuration file is a FIFO nobody writes",
         [](Installation& i, int) {
             // mkfifo fails on an existing name, hence the removal. A plain blocking open of a
             // FIFO for reading waits until a writer appears, so an agent that did this would hang
             // instead of exiting with 1.
             fs::remove(i.config_path());
             ASSERT_EQ(mkfifo(i.config_path().c_str(), 0644), 0);
         },
         cant_load, ""},
        {"configuration file is a link to an endless device",
         [](Installation& i, int) {
             // Reading /dev/zero does not reach an end of file, so a loader that reads to the end
             // without a limit would keep taking memory.
             fs::remove(i.config_path());
             fs::create_symlink("/dev/zero", i.config_path());
         },
         cant_load, ""},
        {"configuration file of 2 GiB",
         [](Installation& i, int port) {
             std::string xml = config_with_listen_spec("127.0.0.1:" + std::to_string(port));
             write_file(i.config_path(), xml + "<!--");
             // 2LL << 30 is 2,147,483,648, one more than a 32-bit int can hold, which is why the
             // operand is a long long. truncate fills the space after the opened XML comment with
             // zero bytes.
             ASSERT_EQ(truncate(i.config_path().c_str(), 2LL << 30), 0);  // sparse: no disk space taken
         },
         cant_load, ""},
        {"configuration file broken",
         [](Installation& i, int) { write_file(i.config_path(), "<config><Field keyId=\"ZelmoAgent\">"); },
         cant_load, ""},
        {"configuration file ends inside a UTF-8 sequence",
         [](Installation& i, int) { write_file(i.config_path(), "<config>\xEF"); }, cant_load, ""},
        {"configuration file nested 100,000 levels deep",
         [](Installation& i, int) {
             // 100,000 opening tags make 300,000 bytes with no closing tag. A parser that recurses
             // once per level could run out of stack here; the case demands the ordinary load
             // error instead of a crash.
             std::string deep;
             for (int level = 0; level < 100000; ++level) deep += "<n>";
             write_file(i.config_path(), deep);
         },
         cant_load, ""},
        {"document folder missing",
         [](Installation& i, int port) {
             // A valid specification on a free port leaves the document folder as the one thing
             // wrong.
             i.set_listen_spec("127.0.0.1:" + std::to_string(port));
             fs::remove_all(i.htdocs());
         },
         invalid_root("No such file or directory"), ""},
        {"document folder missing, the installation's path before its comma an existing folder",
         [](Installation& i, int port) {
             // With this prefix the path looks like /tmp/,tavro-agent-..., and the part before the
             // comma is an existing folder. If the path were split at the comma, that folder would
             // pass as the root and the agent would start; the entry must name the whole path.
             i.set_listen_spec("127.0.0.1:" + std::to_string(port));
             fs::remove_all(i.htdocs());
         },
         invalid_root("No such file or directory"), "", ",tavro-agent-"},
        {"document folder is a file",
         [](Installation& i, int port) {
             i.set_listen_spec("127.0.0.1:" + std::to_string(port));
             fs::remove_all(i.htdocs());
             write_file(i.htdocs(), "not a folder");
         },
         invalid_root("Not a directory"), ""},
        {"TLS port without a certificate",
         [](Installation& i, int port) { i.set_listen_spec("127.0.0.1:" + std::to_string(port) + "s"); },
         port_used("s"), "[error]"},
        {"listening specification malformed",
         [](Installation& i, int port) { i.set_listen_spec("127.0.0.1:" + std::to_string(port) + "x"); },
         port_used("x"), "[error]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation(c.name_prefix);
        int port = free_port();
        c.prepare(installation, port);
        AgentProcess agent(installation, port);
        EXPECT_EQ(agent.wait_exit(), 1);
        // Checked after the exit, so a listener left behind by a failed start would show up here.
        EXPECT_FALSE(port_accepts("127.0.0.1", port));

        std::string log = installation.log();
        std::vector<std::string> entries = agent_entries(log);
        // This must be an ASSERT: the lines below index entries[0] and call log.back(), which are
        // undefined on an empty vector or string.
        ASSERT_EQ(entries.size(), 1u) << log;
        EXPECT_EQ(entries[0], c.entry(installation, port));
        EXPECT_EQ(log.back(), '\n');
        if (*c.library_line != '\0') {
            // If the library's line is missing, find returns npos, the largest size_t, and the
            // comparison fails, so this checks presence as well as order. [ERROR] is known to be
            // there from the entry count above.
            EXPECT_LT(log.find(c.library_line), log.find("[ERROR]")) << log;
        } else {
            // The first newline being the last character proves there is a single line; rfind with
            // position 0 tests for "[" at the very start.
            EXPECT_TRUE(log.rfind("[", 0) == 0 && log.find('\n') == log.size() - 1) << "one line only: " << log;
        }
    }
}

TEST(StartupFailureTest, PortTakenLogsTheBindErrorThenTheAgentsEntry) {
    Installation installation;
    int port = free_port();
    // The holder has to be bound before the agent starts and lives to the end of the test, so the
    // port stays taken during the whole attempt.
    PortHolder holder(port);
    ASSERT_TRUE(holder.bound());
    installation.set_listen_spec("127.0.0.1:" + std::to_string(port));

    AgentProcess agent(installation, -1);
    EXPECT_EQ(agent.wait_exit(), 1);

    std::string log = installation.log();
    // 98 is the number Linux commonly gives EADDRINUSE, so the expected text is tied to that
    // platform.
    size_t bind_line = log.find("cannot bind to 127.0.0.1:" + std::to_string(port) + ": 98 (Address already in use)\n");
    size_t agent_line = log.find("[ERROR] Failed to start Agent. The port[127.0.0.1:" + std::to_string(port) +
                                 "] is used by another application.\n");
    // Both lines need their own presence check: with agent_line at npos, the order check below
    // would pass although the entry is missing.
    EXPECT_NE(bind_line, std::string::npos) << log;
    EXPECT_NE(agent_line, std::string::npos) << log;
    EXPECT_LT(bind_line, agent_line);
}

TEST(StartupFailureTest, SecondCopyFailsWhileTheFirstServes) {
    Installation installation;
    int port = free_port();
    installation.set_listen_spec("127.0.0.1:" + std::to_string(port));
    installation.add_page("index.html", "first");
    AgentProcess first(installation, port);
    ASSERT_TRUE(first.running());

    // The second copy shares the installation, and so the port and the log. The single entry
    // counted below is its failure; the first copy must go on serving undisturbed.
    AgentProcess second(installation, -1);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(http_get(port, "/").body, "first");
    EXPECT_EQ(agent_entries(installation.log()).size(), 1u);
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(StartupFailureTest, MissingLogFolderStillExitsWithOneAndCreatesNothing) {
    Installation installation;
    fs::remove_all(installation.log_dir());
    // Removing the document folder forces the failure, while the missing log folder leaves no
    // place to report it. The exit code must not depend on the entry being written.
    fs::remove_all(installation.htdocs());
    AgentProcess agent(installation, -1);
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_FALSE(fs::exists(installation.log_dir()));
}

TEST(StartupFailureTest, FatalMessageKeepsPercentSignsAndIsCutTo199Characters) {
    // The installation's own path ends up in the entry: make it hold percent
    // signs and long enough to overflow the message.
    Installation installation("tavro%s%d%n-" + std::string(150, 'p') + "-");
    fs::remove_all(installation.htdocs());
    AgentProcess agent(installation, -1);
    EXPECT_EQ(agent.wait_exit(), 1);

    std::string full = "Invalid root directory: [" + installation.bin_dir() + "/./htdocs]: No such file or directory";
    // Guards the test itself: with a shorter message, the comparison below would pass without any
    // cut having happened.
    ASSERT_GT(full.size(), 199u);
    std::vector<std::string> entries = agent_entries(installation.log());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], full.substr(0, 199));
}

TEST(StartupFailureTest, PathTooLongForItsBufferIsFatalNotTruncated) {
    // The executable's path fits the log's 512-byte buffer but the
    // configuration path does not fit its 260-byte one.
    Installation installation("tavro-" + std::string(240, 'l') + "-");
    AgentProcess agent(installation, -1);
    EXPECT_EQ(agent.wait_exit(), 1);
    std::vector<std::string> entries = agent_entries(installation.log());
    ASSERT_EQ(entries.size(), 1u);
    // Only the start of the message is fixed here; the text after it is left open.
    EXPECT_EQ(entries[0].rfind("Path too long", 0), 0u) << entries[0];
}

TEST(StartupTest, ConfiguredSpecificationDecidesTheAddress) {
    struct Case {
        const char* what;
        std::function<std::string(int port)> spec;
        bool other_loopback_address_reaches_it;
        int foreign_host_status;  // loopback-only services refuse other host names
    };
    const Case cases[] = {
        {"address and port: that address only", [](int port) { return "127.0.0.1:" + std::to_string(port); },
         false, 403},
        {"bare port: every address", [](int port) { return std::to_string(port); }, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation;
        installation.add_page("index.html", "hello");
        int port = free_port();
        installation.set_listen_spec(c.spec(port));
        AgentProcess agent(installation, port);
        ASSERT_TRUE(agent.running());
        EXPECT_EQ(http_get(port, "/").body, "hello");
        EXPECT_EQ(port_accepts("127.0.0.2", port), c.other_loopback_address_reaches_it);
        EXPECT_EQ(parse_reply(raw_exchange(port, "GET / HTTP/1.1\r\nHost: agent.example\r\n\r\n")).status,
                  c.foreign_host_status);
        EXPECT_EQ(agent.stop(SIGTERM), 0);
        // Starting, serving, refusing a foreign host and stopping must all leave the log empty, so
        // whatever appears in it points to a problem.
        EXPECT_EQ(installation.log(), "");
    }
}

// Browsers may try "localhost" as ::1 first.  Every entry being a loopback
// address, the Host guard stays on: a foreign name gets 403 on each address.
TEST(StartupTest, IPv6LoopbackAloneOrBesideIPv4IsServedWithTheHostGuardOn) {
    struct Case {
        const char* what;
        std::function<std::string(int port)> spec;
        std::vector<std::string> served, not_served;  // client addresses
    };
    const Case cases[] = {
        {"[::1] alone", [](int port) { return "[::1]:" + std::to_string(port); }, {"::1"}, {"127.0.0.1"}},
        {"both loopback addresses",
         [](int port) { return "127.0.0.1:" + std::to_string(port) + ",[::1]:" + std::to_string(port); },
         {"127.0.0.1", "::1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation;
        installation.add_page("index.html", "hello");
        int port = free_port();
        installation.set_listen_spec(c.spec(port));
        // The first served address is handed over because an agent on [::1] alone cannot be
        // reached at 127.0.0.1.
        AgentProcess agent(installation, port, c.served.front());
        ASSERT_TRUE(agent.running()) << installation.log();
        for (const std::string& address : c.served) {
            SCOPED_TRACE(address);
            // A colon marks an IPv6 address, which needs brackets in the Host header to keep its
            // own colons apart from the port's: "::1" on port 8080 becomes "[::1]:8080".
            const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
            HttpReply reply = parse_reply(raw_exchange(
                port, "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n", 5000, address));
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "hello");
            EXPECT_EQ(parse_reply(raw_exchange(port, "GET / HTTP/1.1\r\nHost: agent.example\r\n\r\n", 5000, address))
                          .status,
                      403);
        }
        for (const std::string& address : c.not_served) EXPECT_FALSE(port_accepts(address, port)) << address;
        EXPECT_EQ(agent.stop(SIGTERM), 0);
        EXPECT_EQ(installation.log(), "");
    }
}

TEST(StartupTest, InstallationFolderNamedWithCommasServes) {
    // The first name's text before its comma names no folder, the second's
    // names the temporary folder itself: neither may stand for the whole.
    for (const char* name_prefix : {"Smith, John-", ",tavro-agent,"}) {
        SCOPED_TRACE(name_prefix);
        Installation installation(name_prefix);
        installation.add_page("index.html", "comma");
        int port = 0;
        std::unique_ptr<AgentProcess> agent = start_on_free_port(installation, port);
        ASSERT_TRUE(agent->running()) << installation.log();
        EXPECT_EQ(http_get(port, "/").body, "comma");
        EXPECT_EQ(agent->stop(SIGTERM), 0);
        EXPECT_EQ(installation.log(), "");
    }
}

TEST(StartupTest, WithoutAnEntryTheDefaultAddressIsUsed) {
    // The port is fixed here, so another program listening on it would answer in the agent's
    // place; the test is skipped in that case.
    if (port_accepts("127.0.0.1", 9998)) GTEST_SKIP() << "port 9998 is in use on this machine";
    Installation installation;
    installation.add_page("index.html", "default");
    // The file is well-formed XML, so loading succeeds, but its one Field has a different keyId
    // and supplies no listening specification.
    write_file(installation.config_path(), "<config><Field keyId=\"Other\"/></config>");
    AgentProcess agent(installation, 9998);
    ASSERT_TRUE(agent.running());
    EXPECT_EQ(http_get(9998, "/").body, "default");
    EXPECT_FALSE(port_accepts("127.0.0.2", 9998));
    EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(StartupTest, EachStopSignalEndsTheAgentWithZero) {
    // The default action of these three signals is to kill the process, which would not count as
    // an exit with 0, so the agent has to handle each of them. SIGHUP is a stop request here, not
    // a reload.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        Installation installation;
        int port = free_port();
        installation.set_listen_spec("127.0.0.1:" + std::to_string(port));
        AgentProcess agent(installation, port);
        ASSERT_TRUE(agent.running());
        EXPECT_EQ(agent.stop(signal_number), 0);
        EXPECT_FALSE(port_accepts("127.0.0.1", port));
    }
}

}  // namespace
