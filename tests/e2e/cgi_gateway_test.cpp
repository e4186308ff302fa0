// The agent as the gateway between a client and its CGI programs: what a
// program learns of the request (its environment), and what the client
// gets of the program's reply (status line, header fields, framing, HEAD).
// A program may write anything; the reply the client sees must still be a
// correct one, and a request's credentials stay with the agent.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <civetweb.h>

#include "installation.h"

using namespace tavro_test;

namespace {

const char* const DIGEST_USER = "carol";
const char* const DIGEST_PASSWORD = "open sesame";
const char* const DIGEST_REALM = "mydomain.com";

std::string md5_hex(const std::string& text) {
    char digest[33];
    mg_md5(digest, text.c_str(), nullptr);
    return digest;
}

// Prints the variables a test looks at, one "NAME=[value]" a line; a
// variable that is not set prints as "NAME unset".  Then how many entries
// of HTTP_X_DUP its environment holds.
std::string environment_program() {
    std::string program = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n";
    for (const char* name : {"HTTP_X_DUP", "HTTP_COOKIE", "HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION",
                             "AUTH_TYPE", "REMOTE_USER", "SERVER_NAME", "PATH_INFO", "PATH_TRANSLATED"}) {
        const std::string n = name;
        program += "if [ -n \"${" + n + "+x}\" ]; then printf '" + n + "=[%s]\\n' \"$" + n + "\"; else echo '" + n +
                   " unset'; fi\n";
    }
    return program + "printf 'HTTP_X_DUP entries=%s\\n' \"$(env | grep -c '^HTTP_X_DUP=')\"\n";
}

// The environment a program saw, as ENV_PROGRAM prints it.
std::map<std::string, std::string> parse_environment(const std::string& body) {
    std::map<std::string, std::string> variables;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
        if (line.size() > 6 && line.compare(line.size() - 6, 6, " unset") == 0) {
            variables[line.substr(0, line.size() - 6)] = "unset";
        }
    }
    return variables;
}

class CgiGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        site_ = std::make_unique<Installation>();
        site_->add_page("env.cgi", environment_program(), true);
        site_->add_page("private/env.cgi", environment_program(), true);
        site_->add_page("private/.htpasswd", std::string(DIGEST_USER) + ":" + DIGEST_REALM + ":" +
                                                 md5_hex(std::string(DIGEST_USER) + ":" + DIGEST_REALM + ":" +
                                                         DIGEST_PASSWORD) +
                                                 "\n");
        // Replies of every shape: the program writes what its query names.
        site_->add_page("reply.cgi",
                        "#!/bin/sh\ncase \"$QUERY_STRING\" in\n"
                        "status) printf 'Status: 404\\r\\nContent-Type: text/plain\\r\\n\\r\\ngone' ;;\n"
                        "status-text) printf 'Status: 404 Nowhere\\r\\nContent-Type: text/plain\\r\\n\\r\\ngone' ;;\n"
                        "location) printf 'Location: /a.txt\\r\\n\\r\\n' ;;\n"
                        "long-length) printf 'Content-Type: text/plain\\r\\nContent-Length: 100\\r\\n\\r\\nshort' ;;\n"
                        "short-length) printf 'Content-Type: text/plain\\r\\nContent-Length: 2\\r\\n\\r\\nlonger body' ;;\n"
                        "chunked) printf 'Content-Type: text/plain\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nplain' ;;\n"
                        "own-date) printf 'Date: Sat, 01 Jan 2000 00:00:00 GMT\\r\\nContent-Type: text/plain\\r\\n"
                        "\\r\\nbody' ;;\n"
                        "keep-alive) printf 'Connection: keep-alive\\r\\nContent-Type: text/plain\\r\\n\\r\\nbody' ;;\n"
                        "nothing) ;;\n"
                        "*) printf 'Content-Type: text/plain\\r\\n\\r\\nCGI-BODY' ;;\n"
                        "esac\n",
                        true);
        site_->add_page("a.txt", "plain a");
        agent_ = start_on_free_port(*site_, port_);
        ASSERT_TRUE(agent_->running());
    }

    void TearDown() override { EXPECT_EQ(agent_->stop(SIGTERM), 0); }

    HttpReply exchange(const std::string& method_and_target, const std::string& lines = "",
                       const std::string& host_line = "Host: 127.0.0.1\r\n") {
        return parse_reply(raw_exchange(port_, method_and_target + " HTTP/1.1\r\n" + host_line + lines +
                                                   "Connection: close\r\n\r\n"));
    }

    // Digest credentials for `uri`, answering the agent's challenge for it.
    std::string digest_credentials(const std::string& uri) {
        HttpReply challenge = exchange("GET " + uri);
        const std::string field = challenge.header("www-authenticate");
        const size_t start = field.find("nonce=\"") + 7;
        const std::string nonce = field.substr(start, field.find('"', start) - start);
        const std::string ha1 = md5_hex(std::string(DIGEST_USER) + ":" + DIGEST_REALM + ":" + DIGEST_PASSWORD);
        const std::string response = md5_hex(ha1 + ":" + nonce + ":00000001:0a4f113b:auth:" + md5_hex("GET:" + uri));
        return std::string("Authorization: Digest username=\"") + DIGEST_USER + "\", realm=\"" + DIGEST_REALM +
               "\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"\r\n";
    }

    std::unique_ptr<Installation> site_;
    std::unique_ptr<AgentProcess> agent_;
    int port_ = 0;
};

}  // namespace

TEST_F(CgiGatewayTest, ProgramsSeeOneVariablePerFieldTheNameTheClientUsedAndNoCredentials) {
    struct Case {
        const char* what;
        std::string target;
        std::string lines;
        std::string host_line;
        std::map<std::string, std::string> expected;
    };
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const Case cases[] = {
        {"duplicate fields joined", "/env.cgi", "X-Dup: one\r\nX-Dup: two\r\n", "Host: " + host + "\r\n",
         {{"HTTP_X_DUP", "[one, two]"}, {"HTTP_X_DUP entries", "1"}}},
        {"cookies joined with semicolons", "/env.cgi", "Cookie: a=1\r\nCookie: b=2\r\n", "Host: " + host + "\r\n",
         {{"HTTP_COOKIE", "[a=1; b=2]"}}},
        {"credentials for another site stay with the agent", "/env.cgi",
         "Authorization: Basic YTpi\r\nProxy-Authorization: Basic YTpi\r\n", "Host: " + host + "\r\n",
         {{"HTTP_AUTHORIZATION", "unset"}, {"HTTP_PROXY_AUTHORIZATION", "unset"}, {"AUTH_TYPE", "unset"}}},
        {"server name from Host without its port", "/env.cgi", "", "Host: " + host + "\r\n",
         {{"SERVER_NAME", "[127.0.0.1]"}}},
        {"server name from localhost", "/env.cgi", "", "Host: localhost:" + std::to_string(port_) + "\r\n",
         {{"SERVER_NAME", "[localhost]"}}},
        {"no path info, no translated path", "/env.cgi", "", "Host: " + host + "\r\n",
         {{"PATH_INFO", "unset"}, {"PATH_TRANSLATED", "unset"}}},
        {"path info and its translation", "/env.cgi/x/y", "", "Host: " + host + "\r\n",
         {{"PATH_INFO", "[/x/y]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = exchange("GET " + c.target, c.lines, c.host_line);
        ASSERT_EQ(reply.status, 200) << reply.raw;
        const std::map<std::string, std::string> seen = parse_environment(reply.body);
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(seen.count(name) ? seen.at(name) : "(missing)", value) << name << " in\n" << reply.body;
        }
        if (c.target == "/env.cgi/x/y") {
            EXPECT_NE(seen.at("PATH_TRANSLATED").find("/x/y]"), std::string::npos) << reply.body;
        }
    }

    // In a protected folder the program learns who logged in, not how.
    const std::string credentials = digest_credentials("/private/env.cgi");
    HttpReply reply = exchange("GET /private/env.cgi", credentials, "Host: " + host + "\r\n");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const std::map<std::string, std::string> seen = parse_environment(reply.body);
    EXPECT_EQ(seen.at("AUTH_TYPE"), "[Digest]") << reply.body;
    EXPECT_EQ(seen.at("REMOTE_USER"), std::string("[") + DIGEST_USER + "]") << reply.body;
    EXPECT_EQ(seen.at("HTTP_AUTHORIZATION"), "unset") << reply.body;
}

TEST_F(CgiGatewayTest, TheClientGetsACorrectReplyWhateverTheProgramWrites) {
    struct Case {
        const char* query;
        std::string status_line;
        std::string body;
        std::string location;
    };
    const Case cases[] = {
        {"plain", "HTTP/1.1 200 OK", "CGI-BODY", ""},
        {"status", "HTTP/1.1 404 Not Found", "gone", ""},
        {"status-text", "HTTP/1.1 404 Nowhere", "gone", ""},
        {"location", "HTTP/1.1 302 Found", "", "/a.txt"},
        {"long-length", "HTTP/1.1 200 OK", "short", ""},
        {"short-length", "HTTP/1.1 200 OK", "longer body", ""},
        {"chunked", "HTTP/1.1 200 OK", "plain", ""},
        {"keep-alive", "HTTP/1.1 200 OK", "body", ""},
        {"nothing", "HTTP/1.1 502 Bad Gateway", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        HttpReply reply = exchange(std::string("GET /reply.cgi?") + c.query);
        EXPECT_EQ(reply.status_line, c.status_line) << reply.raw;
        if (reply.status == 200 || c.status_line.find(" 404 ") != std::string::npos) {
            EXPECT_EQ(reply.body, c.body) << reply.raw;
            // The agent's framing: the close ends the body, nothing claims otherwise.
            EXPECT_FALSE(reply.has_header("content-length")) << reply.raw;
            EXPECT_FALSE(reply.has_header("transfer-encoding")) << reply.raw;
        }
        EXPECT_EQ(reply.header("location"), c.location) << reply.raw;
        EXPECT_FALSE(reply.has_header("status")) << reply.raw;
        EXPECT_EQ(reply.headers.count("date"), 1u) << reply.raw;
        EXPECT_EQ(reply.header("connection"), "close") << reply.raw;
    }
    // A program's own Date stands, once.
    HttpReply own_date = exchange("GET /reply.cgi?own-date");
    EXPECT_EQ(own_date.headers.count("date"), 1u) << own_date.raw;
    EXPECT_EQ(own_date.header("date"), "Sat, 01 Jan 2000 00:00:00 GMT") << own_date.raw;
}

TEST_F(CgiGatewayTest, HeadRunsTheProgramAndSendsItsHeaderFieldsWithoutContent) {
    for (const char* query : {"plain", "status", "location"}) {
        SCOPED_TRACE(query);
        HttpReply get = exchange(std::string("GET /reply.cgi?") + query);
        HttpReply head = exchange(std::string("HEAD /reply.cgi?") + query);
        EXPECT_EQ(head.status_line, get.status_line) << head.raw;
        EXPECT_EQ(head.body, "") << head.raw;
        std::string get_names, head_names;
        for (const auto& field : get.headers) get_names += field.first + " ";
        for (const auto& field : head.headers) head_names += field.first + " ";
        EXPECT_EQ(head_names, get_names);
    }
}

// Server-sent events: a program that writes a line every second for as long
// as its page is open.  Ten of them hold every worker; once they have run
// long, all but two may go on, so an ordinary request still gets a worker.
TEST(CgiStreamTest, StreamsMayRunLongButLeaveWorkersForOrdinaryRequests) {
    Installation site;
    site.add_page("events.cgi",
                  "#!/bin/sh\nprintf 'Content-Type: text/event-stream\\r\\n\\r\\n'\n"
                  "while :; do printf 'data: tick\\n\\n' || exit 0; sleep 1; done\n",
                  true);
    site.add_page("a.txt", "plain a");
    int port = 0;
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site, port);
    ASSERT_TRUE(agent->running());

    constexpr int STREAMS = 10;
    std::vector<std::unique_ptr<ClientConnection>> streams;
    for (int i = 0; i < STREAMS; ++i) {
        streams.push_back(std::make_unique<ClientConnection>(port));
        ASSERT_TRUE(streams.back()->send_bytes("GET /events.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    for (auto& stream : streams) {
        std::string seen;
        while (seen.find("data: tick") == std::string::npos) {
            const std::string more = stream->receive(1, 10000);
            ASSERT_FALSE(more.empty()) << "no event in: " << seen;
            seen += more;
        }
    }

    // Far more than a long reply's 30 s: a hang detector, not a figure.
    HttpReply ordinary = parse_reply(raw_exchange(
        port, "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 60000));
    EXPECT_EQ(ordinary.status, 200) << ordinary.raw;
    EXPECT_EQ(ordinary.body, "plain a");

    // Two streams were cut to make room, each with a line in the log; the
    // others go on, past the time that made them long.
    auto cut = [&] {
        const std::string log = site.log();
        size_t lines = 0;
        for (size_t at = log.find("reply cut after 30 s"); at != std::string::npos;
             at = log.find("reply cut after 30 s", at + 1)) {
            ++lines;
        }
        return lines;
    };
    EXPECT_TRUE(wait_until([&] { return cut() == 2; }, 10000)) << site.log();
    for (auto& stream : streams) ASSERT_TRUE(stream->connected());
    EXPECT_EQ(cut(), 2u) << site.log();
    EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// An SSI page's #exec runs its command with a CGI program's bounds: ended
// once silent for the request timeout, and at Exit, with nothing left.
TEST(SsiExecTest, CommandsAreEndedWhenSilentAndAtExit) {
    Installation site;
    const std::string silent_pid = site.root() + "/silent.pid";
    const std::string running_pid = site.root() + "/running.pid";
    // A tag ends at its first '>', so the commands are scripts beside the site.
    write_file(site.root() + "/silent.sh", "echo $$ > '" + silent_pid + "'\nexec sleep 100\n");
    write_file(site.root() + "/running.sh", "echo $$ > '" + running_pid + "'\nexec sleep 600\n");
    site.add_page("silent.shtml", "A<!--#exec \"sh " + site.root() + "/silent.sh\" -->B");
    site.add_page("running.shtml", "X<!--#exec \"sh " + site.root() + "/running.sh\" -->Y");
    int port = 0;
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site, port);
    ASSERT_TRUE(agent->running());
    auto pid_in = [](const std::string& path) {
        const std::string text = read_file(path);
        return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stol(text));
    };

    // Far beyond the 30 s of silence a command gets: a hang detector.
    HttpReply silent = parse_reply(raw_exchange(
        port, "GET /silent.shtml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 60000));
    EXPECT_EQ(silent.status, 200) << silent.raw;
    EXPECT_EQ(silent.body, "AB") << silent.raw;
    const pid_t silent_command = pid_in(silent_pid);
    ASSERT_GT(silent_command, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(silent_command); }, 10000)) << "the silent command runs on";

    ClientConnection client(port);
    ASSERT_TRUE(client.send_bytes("GET /running.shtml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return pid_in(running_pid) > 0; }, 10000));
    const pid_t running_command = pid_in(running_pid);
    EXPECT_EQ(agent->stop(SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(running_command); }, 10000)) << "the command outlived Exit";
    if (process_alive(silent_command)) kill(silent_command, SIGKILL);
    if (process_alive(running_command)) kill(running_command, SIGKILL);
}
