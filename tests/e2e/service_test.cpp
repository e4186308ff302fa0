// The running agent as a browser or a script on the machine sees it: index
// files, CGI (request bodies included), server-side includes, listings,
// Digest-protected folders, the refusal to write, one request per
// connection, the exact reply to a revalidation, the resumption of a
// download only from the same version of the file, and large replies to a
// client that reads at a megabyte a second, as a browser does on a loaded
// machine; every kind of reply dated and saying that the connection closes,
// HEAD answered as GET without the content, OPTIONS without any.  Each test
// starts its own agent on a free port.

#include <civetweb.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installation.h"

using namespace tavro_test;

namespace {

// These three values are used twice: SetUp hashes them into the password file, and the Digest test
// hashes them again to answer the challenge. The realm is part of the hash and is also expected
// word for word in the challenge, so it has to match the realm the agent announces.
const char* const DIGEST_USER = "alice";
const char* const DIGEST_PASSWORD = "correct horse";
const char* const REALM = "mydomain.com";

// Joins the non-empty parts with colons and returns the MD5 as 32 hex digits, the 33rd byte of the
// buffer being the terminator. mg_md5 reads its arguments up to the first null pointer, so a null
// in place of a colon ends the list there: md5("GET", "/a") hashes "GET:/a", and md5("x") hashes
// just "x".
std::string md5(const std::string& a, const std::string& b = "", const std::string& c = "") {
    char hex[33];
    mg_md5(hex, a.c_str(), b.empty() && c.empty() ? nullptr : ":", b.c_str(), c.empty() ? nullptr : ":",
           c.c_str(), nullptr);
    return hex;
}

// Builds a shell script that prints a CGI header and the blank line ending it, then runs `body` as
// further shell lines. The doubled backslashes leave \r\n in the script as text, which the shell's
// printf turns into the real line end.
std::string cgi(const std::string& body) {
    return "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n" + body + "\n";
}

// Gives each test its own site and its own agent. GoogleTest builds a new fixture for every test
// and runs SetUp, the test body and TearDown in that order, so files that one test adds or
// rewrites are not seen by the next.
class ServiceTest : public ::testing::Test {
protected:
    // The order matters: the time zone is set first so that the agent is started under it, the
    // pages are written next, and the agent comes last. A failed assertion here makes GoogleTest
    // skip the test body but still run TearDown.
    void SetUp() override {
        // A local time far from GMT shows whether dates are sent in GMT.
        setenv("TZ", "XYZ-5", 1);
        // The POSIX form "XYZ-5" means five hours ahead of GMT, so noon GMT is 17:00 local time.
        // tzset makes this process take up the changed variable too.
        tzset();

        installation_ = std::make_unique<Installation>();
        Installation& site = *installation_;
        site.add_page("index.html", "root index");
        // This folder holds both kinds of index and "cgionly" just the program, so the tests can
        // tell that index.html wins where both exist and that index.cgi is used where it stands
        // alone.
        site.add_page("both/index.html", "html index");
        site.add_page("both/index.cgi", cgi("echo 'cgi index'"), true);
        site.add_page("cgionly/index.cgi", cgi("echo 'cgi index'"), true);
        site.add_page("listed/alpha.txt", "a");
        site.add_page("listed/beta.txt", "b");
        // The password file's name sits in the middle of this one, so hiding or refusing only
        // files named exactly ".htpasswd" would not be enough for the tests that use it.
        site.add_page("listed/old.htpasswd.bak", "alice:x:y");
        site.add_page("hello.cgi", cgi("echo \"method=$REQUEST_METHOD query=$QUERY_STRING server=$SERVER_NAME\""),
                      true);
        site.add_page("page.shtml", "before <!--#include virtual=\"parts/fragment.txt\" --> after");
        site.add_page("parts/fragment.txt", "INCLUDED");
        site.add_page("private/secret.txt", "the secret");
        // The line has the form user:realm:hash, the hash being the MD5 of "user:realm:password".
        // The password itself is not in the file.
        site.add_page("private/.htpasswd", std::string(DIGEST_USER) + ":" + REALM + ":" +
                                               md5(DIGEST_USER, REALM, DIGEST_PASSWORD) + "\n");
        // The length of 300 is relied on elsewhere: "bytes=0-9" lies inside the file, while
        // "bytes=300-" starts just past its last byte, 299, and so cannot be satisfied.
        site.add_page("data.txt", std::string(300, 'd'));
        // RFC 3875 lets a program answer without reading its input.
        site.add_page("unread.cgi", cgi("printf 'answered without reading'"), true);
        site.add_page("unread-then-busy.cgi", cgi("printf 'answered without reading'\nsleep 1"), true);
        // A filter: it answers as it reads, its input being its whole reply.
        site.add_page("filter.cgi", "#!/bin/sh\nexec cat\n", true);

        // The port the agent got comes back through `port_`, which the request helpers below use;
        // they cannot be called before this line.
        agent_ = start_on_free_port(site, port_);
        ASSERT_TRUE(agent_->running());
    }

    // Every test also checks here that the agent exits with status 0 on SIGTERM. The agent goes
    // before the installation it serves from, and the time zone is put back so that later tests in
    // the same process don't run in the shifted one.
    void TearDown() override {
        EXPECT_EQ(agent_->stop(SIGTERM), 0);
        agent_.reset();
        installation_.reset();
        unsetenv("TZ");
        tzset();
    }

    std::string request(const std::string& raw) { return raw_exchange(port_, raw); }
    HttpReply get(const std::string& target, const std::string& extra = "") { return http_get(port_, target, extra); }

    // Declared before the agent so that, should the members be destroyed without TearDown having
    // reset them, the agent is still the first to go.
    std::unique_ptr<Installation> installation_;
    std::unique_ptr<AgentProcess> agent_;
    int port_ = 0;
};

TEST_F(ServiceTest, ServesIndexFilesCgiIncludesAndListings) {
    struct Case {
        const char* target;
        int status;
        std::string body_part;
    };
    // The folder "/listed/" appears twice because each row looks for one piece of text. An empty
    // `body_part` is found in any body, so the last row checks the status alone.
    const Case cases[] = {
        {"/", 200, "root index"},
        {"/both/", 200, "html index"},
        {"/cgionly/", 200, "cgi index"},
        {"/hello.cgi?x=1", 200, "method=GET query=x=1 server=127.0.0.1"},  // the Host's name, not the Digest realm
        {"/page.shtml", 200, "before INCLUDED after"},
        {"/listed/", 200, "alpha.txt"},
        {"/listed/", 200, "beta.txt"},
        {"/listed/alpha.txt", 200, "a"},
        {"/missing.txt", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.body;
    }
    // The folder does contain old.htpasswd.bak, so finding no "htpasswd" in the listing shows that
    // the entry was left out, not that there was nothing to hide.
    EXPECT_EQ(get("/listed/").body.find("htpasswd"), std::string::npos) << "listings hide password files";
    EXPECT_EQ(get("/cgionly/index.cgi").body.find("#!/bin/sh"), std::string::npos) << "CGI source never shown";
}

// Beyond every bound the agent sets on a CGI program (30 s).
constexpr int GENEROUS_MS = 60000;

// A program that answers without reading its input, and ends or goes on
// running, gets its reply passed on; a filter gets the whole body in and its
// whole reply out, both far larger than a pipe holds.
TEST_F(ServiceTest, CgiProgramsGetTheirRepliesPassedOnWhateverTheyDoWithTheirInput) {
    struct Case {
        const char* what;
        const char* target;
        size_t body_size;
        bool echoed;  // else the reply is "answered without reading"
    };
    // The two programs that don't read differ in when they end: one exits at once, with most of
    // the body still unsent, the other stays alive for a second with its input open but unread.
    // The filter runs at two sizes, so that the larger one needs many rounds of reading and
    // writing at once.
    const Case cases[] = {
        {"program that answers without reading its input and ends, 1 MB", "/unread.cgi", 1000000, false},
        {"program that answers without reading its input and goes on, 1 MB", "/unread-then-busy.cgi", 1000000,
         false},
        {"filter, 200 KB", "/filter.cgi", 200000, true},
        {"filter, 10 MB", "/filter.cgi", 10000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = mixed_bytes(c.body_size);
        // A filter's output is its input, so the posted body has to begin with a CGI header for
        // that output to be a valid CGI reply. The agent takes this header as the program's own,
        // which is why the reply's body is expected to equal `data` and not `body`.
        const std::string body = c.echoed ? "Content-Type: application/octet-stream\r\n\r\n" + data : data;
        // Sending and reading have to overlap. cat writes while it reads, so a client that sent
        // all 10 MB before reading anything could leave every buffer on the way back full, and
        // then neither side could go on.
        HttpReply reply = http_post_while_reading(port_, c.target, body, GENEROUS_MS);
        EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
        if (c.echoed) {
            EXPECT_EQ(reply.body.size(), data.size());
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies, up to 10 MB
            // each, on a mismatch. The size check before it gives the readable hint.
            EXPECT_TRUE(reply.body == data) << "the body came back changed";
        } else {
            EXPECT_EQ(reply.body, "answered without reading");
        }
    }
    // A program that leaves its input unread is ordinary, so none of the cases may have put a line
    // in the agent's log.
    EXPECT_EQ(installation_->log(), "");
}

TEST_F(ServiceTest, DigestFolderChallengesAndServesWithTheRightPassword) {
    HttpReply challenge = get("/private/secret.txt");
    ASSERT_EQ(challenge.status, 401);
    std::string authenticate = challenge.header("www-authenticate");
    // rfind with position 0 tries that position alone, so a result of 0 means "starts with". The
    // same idiom serves for prefixes throughout these tests.
    EXPECT_EQ(authenticate.rfind("Digest ", 0), 0u) << authenticate;
    EXPECT_NE(authenticate.find("realm=\"mydomain.com\""), std::string::npos) << authenticate;
    std::smatch nonce;
    // The nonce is chosen by the agent, so it has to be taken from the challenge before any answer
    // can be computed. Group 1 holds it without the quotes.
    ASSERT_TRUE(std::regex_search(authenticate, nonce, std::regex("nonce=\"([^\"]+)\"")));

    // Computes a Digest answer with qop=auth: the MD5 of ha1, nonce, count, client nonce, qop and
    // ha2 joined by colons. The helper takes three parts, so the last four are joined beforehand.
    // The same values must be repeated in the header, since the agent recomputes the hash from
    // them. Both attempts below use one nonce and the count 00000001, so the test also expects
    // that a failed attempt does not use them up.
    auto answer = [&](const std::string& password) {
        const std::string uri = "/private/secret.txt";
        std::string ha1 = md5(DIGEST_USER, REALM, password);
        std::string ha2 = md5("GET", uri);
        std::string response = md5(ha1, nonce[1].str(), "00000001:0a4f113b:auth:" + ha2);
        return get(uri, "Authorization: Digest username=\"" + std::string(DIGEST_USER) + "\", realm=\"" + REALM +
                            "\", nonce=\"" + nonce[1].str() + "\", uri=\"" + uri +
                            "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"\r\n");
    };
    HttpReply wrong = answer("wrong password");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body.find("the secret"), std::string::npos);
    HttpReply right = answer(DIGEST_PASSWORD);
    EXPECT_EQ(right.status, 200) << right.raw;
    EXPECT_EQ(right.body, "the secret");
}

TEST_F(ServiceTest, PasswordFilesAreNeverServed) {
    // The spellings try upper case, a trailing slash, the name inside a longer one, and dot
    // segments in the path. Both password files start with "alice", so the body check catches
    // leaked content even under an error status.
    for (const char* target : {"/private/.htpasswd", "/private/.HTPASSWD", "/private/.htpasswd/",
                               "/listed/old.htpasswd.bak", "/private/./.htpasswd", "/listed/../private/.htpasswd"}) {
        SCOPED_TRACE(target);
        HttpReply reply = get(target);
        EXPECT_NE(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body.find("alice"), std::string::npos) << reply.raw;
    }
}

TEST_F(ServiceTest, WritingMethodsAreChallengedAndChangeNothing) {
    struct Case {
        const char* method;
        const char* target;
    };
    // The rows cover creating a file, overwriting one, deleting a file and a folder, making a
    // folder, and patching. Each expects 401 with a Digest challenge, even though these folders
    // have no password file and can be read freely.
    const Case cases[] = {{"PUT", "/new.txt"},    {"PUT", "/data.txt"}, {"DELETE", "/data.txt"},
                          {"DELETE", "/listed/"}, {"MKCOL", "/made/"},  {"PATCH", "/data.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpReply reply = parse_reply(request(std::string(c.method) + " " + c.target +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nXXXXX"));
        EXPECT_EQ(reply.status, 401) << reply.raw;
        EXPECT_EQ(reply.header("www-authenticate").rfind("Digest ", 0), 0u);
    }
    // The replies alone don't prove that nothing happened, so the disk is checked as well. A PUT
    // carried out on data.txt would have left "XXXXX" in place of the 300 bytes.
    EXPECT_FALSE(path_exists(installation_->htdocs() + "/new.txt"));
    EXPECT_FALSE(path_exists(installation_->htdocs() + "/made"));
    EXPECT_EQ(read_file(installation_->htdocs() + "/data.txt"), std::string(300, 'd'));
    EXPECT_TRUE(path_exists(installation_->htdocs() + "/listed/alpha.txt"));
}

TEST_F(ServiceTest, AnswersOneRequestPerConnection) {
    // Both requests go out together, and the first asks for keep-alive, so an agent that kept the
    // connection open would find the second one waiting and answer it.
    std::string raw = request(
        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
        "GET /data.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    // The search starts at index 1 to step over the first reply's own status line, which begins at
    // index 0.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "a second reply on the same connection: " << raw;
    EXPECT_EQ(parse_reply(raw).header("connection"), "close");
}

TEST_F(ServiceTest, RefusesAnOversizedRequestHead) {
    std::string raw = request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n");
    HttpReply reply = parse_reply(raw);
    // Integer division accepts any 4xx status: 413 and 431 both give 4.
    EXPECT_EQ(reply.status / 100, 4) << raw.substr(0, 300);
    EXPECT_EQ(reply.body.find("root index"), std::string::npos);
    EXPECT_EQ(get("/").body, "root index") << "the agent goes on serving";
}

// Connections beyond the busy workers wait in the listening socket's
// backlog; one that finds it full is dropped, and its client tries again
// only after a second.  The backlog is the largest the system grants:
// SOMAXCONN as asked, cut to net.core.somaxconn by the kernel.  For a
// listening socket, ss shows the backlog in its Send-Q column.
TEST_F(ServiceTest, ListeningSocketHasTheSystemsLargestBacklog) {
    const long system_cap = std::stol(read_file("/proc/sys/net/core/somaxconn"));
    // -H drops the heading, -l and -t select listening TCP sockets, and -n keeps addresses and
    // ports as numbers, which the comparison below needs. Error output is merged in so that a
    // failing ss explains itself in the test's message.
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port_) + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> ss(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(ss, nullptr);
    std::string listing;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, ss.get()) != nullptr) listing += buffer;
    // "LISTEN 0 4096 127.0.0.1:port 0.0.0.0:*", once: the agent listens on one socket.
    std::istringstream fields(listing);
    std::string state, local_address, rest;
    // If ss prints nothing, no column is read and both stay at -1, which no real backlog equals,
    // so the test fails instead of passing by accident.
    long waiting = -1, backlog = -1;
    fields >> state >> waiting >> backlog >> local_address >> rest;
    EXPECT_EQ(state, "LISTEN") << listing;
    EXPECT_EQ(local_address, "127.0.0.1:" + std::to_string(port_)) << listing;
    // The smaller of the two limits counts: with SOMAXCONN at 4096 and a system cap of 128, the
    // expected backlog is 128.
    EXPECT_EQ(backlog, std::min<long>(SOMAXCONN, system_cap)) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
}

TEST_F(ServiceTest, StaticRepliesCarryNoCorsHeadersAndAskForRevalidation) {
    HttpReply page = get("/index.html", "Origin: http://evil.example\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    HttpReply preflight = parse_reply(request(
        "OPTIONS /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
        "Access-Control-Request-Method: PUT\r\nConnection: close\r\n\r\n"));
    HttpReply cgi_reply = get("/hello.cgi", "Origin: http://evil.example\r\n");
    // The Origin header makes all three look like requests from a page of another site, and the
    // preflight asks for leave to PUT. A browser withholds a reply from such a page unless an
    // Access-Control header allows it, so no header with that prefix may appear on a file, an
    // OPTIONS reply or a CGI reply.
    for (const HttpReply* reply : {&page, &preflight, &cgi_reply}) {
        for (const auto& header : reply->headers) {
            EXPECT_NE(header.first.rfind("access-control-", 0), 0u) << reply->raw;
        }
    }
}

// A request line's request with "Connection: close" and any extra header
// lines ("Name: value\r\n" each) after its Host.
std::string closing_request(const std::string& request_line, const std::string& extra_headers = "",
                            const std::string& host = "127.0.0.1") {
    return request_line + "\r\nHost: " + host + "\r\n" + extra_headers + "Connection: close\r\n\r\n";
}

// A folder of the site whose password file, a folder, cannot be read: 403.
void add_folder_with_unreadable_password_file(Installation& site) {
    // The page comes first because create_directory makes only the last folder of a path and fails
    // if its parent does not exist.
    site.add_page("unreadable/inside.txt", "behind a password file that cannot be read");
    std::filesystem::create_directory(site.htdocs() + "/unreadable/.htpasswd");
}

// Every reply carries the date it was made (RFC 9110, 6.6.1) and, since the
// agent closes every connection after one reply, says so (RFC 9112, 9.6).
TEST_F(ServiceTest, EveryReplyIsDatedAndSaysTheConnectionCloses) {
    add_folder_with_unreadable_password_file(*installation_);
    // Fetched from the agent itself, so that the "unchanged file" row sends back exactly the date
    // the agent holds for the file.
    const std::string last_modified = get("/data.txt").header("last-modified");
    std::string too_many_lines;
    // Together with Host and Connection, the 64 filler lines make 66 header lines in a request
    // that is otherwise valid. They are short, so it is their number and not their size that is
    // tested.
    for (int i = 0; i < 64; ++i) too_many_lines += "X-Filler-" + std::to_string(i) + ": a\r\n";
    struct Case {
        const char* what;
        std::string raw;
        int status;
    };
    // The rows are chosen to reach many different ways of producing a reply: files, ranges,
    // generated pages, redirects, and refusals made before and after the path is looked at. A new
    // kind of reply belongs in this table.
    const Case cases[] = {
        {"file", closing_request("GET /data.txt HTTP/1.1"), 200},
        {"HEAD of a file", closing_request("HEAD /data.txt HTTP/1.1"), 200},
        {"part of a file", closing_request("GET /data.txt HTTP/1.1", "Range: bytes=0-9\r\n"), 206},
        {"range past the file's end", closing_request("GET /data.txt HTTP/1.1", "Range: bytes=300-\r\n"), 416},
        {"unchanged file",
         closing_request("GET /data.txt HTTP/1.1", "If-Modified-Since: " + last_modified + "\r\n"), 304},
        {"listing", closing_request("GET /listed/ HTTP/1.1"), 200},
        {"page with includes", closing_request("GET /page.shtml HTTP/1.1"), 200},
        {"OPTIONS for a file", closing_request("OPTIONS /data.txt HTTP/1.1"), 200},
        {"OPTIONS for the whole server", closing_request("OPTIONS * HTTP/1.1"), 200},
        {"folder redirect", closing_request("GET /listed HTTP/1.1"), 301},
        {"path with a control character", closing_request("GET /data.txt%01 HTTP/1.1"), 400},
        {"line that is no header field", closing_request("GET /data.txt HTTP/1.1", "Bad[name]: 1\r\n"), 400},
        {"password-protected folder", closing_request("GET /private/secret.txt HTTP/1.1"), 401},
        {"writing", closing_request("PUT /new.txt HTTP/1.1", "Content-Length: 0\r\n"), 401},
        {"foreign Host", closing_request("GET /data.txt HTTP/1.1", "", "evil.example"), 403},
        {"folder whose password file cannot be read", closing_request("GET /unreadable/inside.txt HTTP/1.1"), 403},
        {"missing file", closing_request("GET /missing.txt HTTP/1.1"), 404},
        {"POST to a file", closing_request("POST /data.txt HTTP/1.1", "Content-Length: 0\r\n"), 405},
        {"too many header lines", closing_request("GET /data.txt HTTP/1.1", too_many_lines), 431},
        {"version the agent does not speak", closing_request("GET /data.txt HTTP/3"), 505},
    };
    const std::regex http_date(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
        "\\d\\d:\\d\\d:\\d\\d GMT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = parse_reply(request(c.raw));
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        // The count is checked apart from the value, because a header sent twice would still show
        // a well-formed value.
        EXPECT_EQ(reply.headers.count("date"), 1u) << reply.raw;
        EXPECT_TRUE(std::regex_match(reply.header("date"), http_date)) << reply.raw;
        EXPECT_EQ(reply.headers.count("connection"), 1u) << reply.raw;
        EXPECT_EQ(reply.header("connection"), "close") << reply.raw;
    }
}

// OPTIONS, for a file or for the server as a whole ("*"), is answered with
// the methods and no content, which the reply says (RFC 9110, 9.3.7).
TEST_F(ServiceTest, OptionsNamesTheMethodsWithoutContent) {
    for (const char* target : {"/data.txt", "*"}) {
        SCOPED_TRACE(target);
        HttpReply reply = parse_reply(request(closing_request(std::string("OPTIONS ") + target + " HTTP/1.1")));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.header("allow"), "GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, MKCOL")
            << reply.raw;
        EXPECT_EQ(reply.header("content-length"), "0") << reply.raw;
        EXPECT_EQ(reply.body, "");
    }
}

// The names of a reply's header fields, each as often as it appears.
std::multiset<std::string> header_names(const HttpReply& reply) {
    // A multiset keeps repeats, so a field sent twice by GET and once by HEAD shows as a
    // difference, while the order of the fields does not matter. Values are left out because Date
    // may move on by a second between the two requests.
    std::multiset<std::string> names;
    for (const auto& header : reply.headers) names.insert(header.first);
    return names;
}

// HEAD is answered as GET would be, without the content: the same status
// and header fields, Content-Length with the same value where GET has one
// (RFC 9110, 9.3.2).
TEST_F(ServiceTest, HeadGetsTheHeaderFieldsOfGetWithoutTheContent) {
    add_folder_with_unreadable_password_file(*installation_);
    struct Case {
        const char* what;
        std::string target;
        std::string extra_headers;
        int status;
        // The default lets the rows leave the host out; just the "foreign Host" row names another.
        std::string host = "127.0.0.1";
    };
    const Case cases[] = {
        {"file", "/data.txt", "", 200},
        {"part of a file", "/data.txt", "Range: bytes=0-9\r\n", 206},
        {"range past the file's end", "/data.txt", "Range: bytes=300-\r\n", 416},
        {"listing", "/listed/", "", 200},
        {"page with includes", "/page.shtml", "", 200},
        {"folder redirect", "/listed", "", 301},
        {"path with a control character", "/data.txt%01", "", 400},
        {"password-protected folder", "/private/secret.txt", "", 401},
        {"foreign Host", "/data.txt", "", 403, "evil.example"},
        {"folder whose password file cannot be read", "/unreadable/inside.txt", "", 403},
        {"missing file", "/missing.txt", "", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply get_reply =
            parse_reply(request(closing_request("GET " + c.target + " HTTP/1.1", c.extra_headers, c.host)));
        HttpReply head_reply =
            parse_reply(request(closing_request("HEAD " + c.target + " HTTP/1.1", c.extra_headers, c.host)));
        EXPECT_EQ(get_reply.status, c.status) << get_reply.raw;
        EXPECT_EQ(head_reply.status, c.status) << head_reply.raw;
        EXPECT_EQ(head_reply.body, "") << head_reply.raw;
        EXPECT_EQ(header_names(head_reply), header_names(get_reply)) << "HEAD:\n" << head_reply.raw << "\nGET:\n"
                                                                     << get_reply.raw;
        // This also holds where neither reply has the field, as both lookups then give the same
        // result.
        EXPECT_EQ(head_reply.header("content-length"), get_reply.header("content-length"));
        if (get_reply.has_header("content-length")) {
            // Checks that GET's own length is true, since HEAD is compared with it. For the range
            // row, for example, both the header and the body must say 10.
            EXPECT_EQ(get_reply.header("content-length"), std::to_string(get_reply.body.size())) << get_reply.raw;
        }
    }
}

// Returns the file's tag as the agent forms it: modification time and size in lower-case hex.
std::string expected_etag(const std::string& path) {
    // For a file of 300 bytes modified at 1600000000 the tag is "5f5e1000.12c", quotes included.
    // The struct starts zeroed, so a failed stat gives "0.0" rather than stray values.
    struct stat status {};
    stat(path.c_str(), &status);
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%lx.%lx\"", static_cast<unsigned long>(status.st_mtime),
                  static_cast<unsigned long>(status.st_size));
    return tag;
}

TEST_F(ServiceTest, UnchangedFileGetsTheExactNotModifiedReply) {
    HttpReply full = get("/data.txt");
    ASSERT_EQ(full.status, 200);
    const std::string etag = full.header("etag");
    EXPECT_EQ(etag, expected_etag(installation_->htdocs() + "/data.txt"));
    const std::string last_modified = full.header("last-modified");
    ASSERT_FALSE(last_modified.empty());

    struct Case {
        const char* version;
        const char* connection;  // nullptr: no Connection header
        const char* expected;
    };
    // Without a Connection header the version decides: keep-alive for 1.1, close for 1.0. With
    // one, the whole value is compared regardless of case, so "KEEP-ALIVE" counts as keep-alive,
    // but "keep-alive, Upgrade" does not and gives close.
    const Case cases[] = {
        {"HTTP/1.1", nullptr, "keep-alive"},
        {"HTTP/1.0", nullptr, "close"},
        {"HTTP/1.1", "close", "close"},
        {"HTTP/1.0", "keep-alive", "keep-alive"},
        {"HTTP/1.1", "Keep-Alive", "keep-alive"},
        {"HTTP/1.0", "KEEP-ALIVE", "keep-alive"},
        {"HTTP/1.1", "keep-alive, Upgrade", "close"},
    };
    // The whole reply must match, so this fixes the order of the three header fields and rules out
    // further ones or a body. Groups 1 and 2 are the weekday and month; the connection value is
    // group 3 and the tag group 4.
    const std::regex reply_form(
        "HTTP/1\\.1 304 Not Modified\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
        "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
        "Connection: ([a-z-]+)\r\n"
        "Etag: (\"[0-9a-f]+\\.[0-9a-f]+\")\r\n\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " Connection: " + (c.connection ? c.connection : "(none)"));
        std::string head = std::string("GET /data.txt ") + c.version + "\r\nHost: 127.0.0.1\r\n";
        if (c.connection) head += std::string("Connection: ") + c.connection + "\r\n";
        std::string raw = request(head + "If-Modified-Since: " + last_modified + "\r\n\r\n");

        std::smatch match;
        ASSERT_TRUE(std::regex_match(raw, match, reply_form)) << raw;
        EXPECT_EQ(match[3].str(), c.expected);
        EXPECT_EQ(match[4].str(), etag);

        // Zeroed because strptime fills in just the fields it parses. The 6 skips "Date: ", and
        // timegm reads the result as GMT, so a date sent in the test's local time would be off by
        // 18000 seconds, far beyond the 5 allowed.
        std::tm date{};
        ASSERT_NE(strptime(raw.c_str() + raw.find("Date: ") + 6, "%a, %d %b %Y %H:%M:%S GMT", &date), nullptr);
        EXPECT_LE(std::labs(static_cast<long>(timegm(&date) - std::time(nullptr))), 5L) << "Date is in GMT";
    }
    EXPECT_EQ(installation_->log(), "") << "a 304 writes no error line";
}

TEST_F(ServiceTest, OnlyAnUpToDateIfModifiedSinceGivesNotModified) {
    HttpReply full = get("/data.txt");
    const std::string etag = full.header("etag");
    struct Case {
        const char* what;
        std::string headers;
        int status;
    };
    // The date alone decides. A matching tag without a date still brings the whole file, a date
    // that cannot be parsed is ignored, and a date later than the file's counts as up to date, so
    // no exact match is needed here.
    const Case cases[] = {
        {"earlier date", "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n", 200},
        {"matching tag alone", "If-None-Match: " + etag + "\r\n", 200},
        {"unreadable date", "If-Modified-Since: yesterday\r\n", 200},
        {"later date", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = get("/data.txt", c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, std::string(300, 'd'));
        }
    }
}

// Sets the file's modification time to `seconds` after the epoch.
void set_modification_time(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // On failure this returns from the helper alone; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An HTTP date as a Last-Modified header carries it.
std::string http_date(time_t seconds) {
    std::tm date{};
    // gmtime_r ignores the time zone set by the fixture, so the text really is in GMT.
    gmtime_r(&seconds, &date);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &date);
    return text;
}

// A browser resuming a download sends its Range with the validator of the
// version it started on: a file rewritten meanwhile must come whole, or the
// saved file would join old bytes to new ones.
TEST_F(ServiceTest, RangeIsServedOnlyWhileIfRangeNamesTheCurrentFile) {
    const std::string path = installation_->htdocs() + "/resumed.txt";
    // Fixed times well apart, because HTTP dates count whole seconds: two writes within one second
    // would give both versions the same date, and the stale date could not be told from the
    // current one.
    const time_t first_written = 1600000000, rewritten = 1700000000;
    write_file(path, "the version the download started on");
    set_modification_time(path, first_written);
    HttpReply started = get("/resumed.txt");
    std::string current;
    for (int i = 0; i < 10; ++i) current += "0123456789";
    // The time is set after each write, since writing would move it to the present again. The new
    // content is 100 bytes, which is the total in the expected Content-Range.
    write_file(path, current);
    set_modification_time(path, rewritten);
    HttpReply whole = get("/resumed.txt");
    ASSERT_EQ(whole.body, current);
    const std::string tag = whole.header("etag"), date = whole.header("last-modified");
    const std::string old_tag = started.header("etag"), old_date = started.header("last-modified");
    ASSERT_EQ(date, http_date(rewritten));
    ASSERT_EQ(old_date, http_date(first_written));
    ASSERT_NE(tag, old_tag);

    struct Case {
        const char* what;
        std::string if_range_lines;
        int status;
    };
    // A range is served only for one validator equal to the current one, blanks around it aside.
    // Tags must match strongly, so the weak form fails, and dates must be equal, so even one
    // second later fails, unlike with If-Modified-Since. Anything doubtful, such as a list, a
    // second line or an empty value, brings the whole file with 200, which costs time but cannot
    // mix versions.
    const Case cases[] = {
        {"current tag", "If-Range: " + tag + "\r\n", 206},
        {"current date", "If-Range: " + date + "\r\n", 206},
        {"current tag and a trailing blank", "If-Range: " + tag + " \r\n", 206},
        {"tag of the version started on", "If-Range: " + old_tag + "\r\n", 200},
        {"date of the version started on", "If-Range: " + old_date + "\r\n", 200},
        {"current tag, weak", "If-Range: W/" + tag + "\r\n", 200},
        {"a second after the current date", "If-Range: " + http_date(rewritten + 1) + "\r\n", 200},
        {"current tag without its quotes", "If-Range: " + tag.substr(1, tag.size() - 2) + "\r\n", 200},
        {"current tag in a list", "If-Range: \"x\", " + tag + "\r\n", 200},
        {"current tag, then a stale one", "If-Range: " + tag + "\r\nIf-Range: " + old_tag + "\r\n", 200},
        {"no validator", "If-Range: yesterday\r\n", 200},
        {"empty", "If-Range:\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = get("/resumed.txt", "Range: bytes=10-19\r\n" + c.if_range_lines);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.status == 206) {
            EXPECT_EQ(reply.header("content-range"), "bytes 10-19/100") << reply.raw;
            EXPECT_EQ(reply.body, current.substr(10, 10));
        } else {
            EXPECT_FALSE(reply.has_header("content-range")) << reply.raw;
            EXPECT_EQ(reply.body, current);
        }
        // Whole or partial, the reply names the current version, so a client whose validator was
        // stale learns the one to use next.
        EXPECT_EQ(reply.header("etag"), tag) << reply.raw;
    }
}

// A download at 1 MB/s, a fresh one or one resumed with a Range, and a CGI
// program's large output, all at once: none is cut, each arrives whole.
TEST_F(ServiceTest, LargeRepliesReadAtAMegabyteASecondArriveWhole) {
    const std::string ending = "end-of-the-reply";
    const uint64_t size = 64u << 20;
    installation_->add_sparse_page("large.bin", size, ending);
    // The script writes 67108848 zero bytes and then the 16 bytes of the ending, which makes
    // exactly 67108864, the size of the file, so both can be checked alike.
    installation_->add_page("large.cgi", cgi("head -c " + std::to_string(size - ending.size()) +
                                             " /dev/zero\nprintf '" + ending + "'"),
                            true);
    struct Case {
        const char* what;
        std::string target;
        std::string extra_headers;
        int status;
        uint64_t body_size;
    };
    // Resuming at 16777216, which is 16 MiB, leaves 48 MiB, or 50331648 bytes.
    const Case cases[] = {
        {"64 MiB file", "/large.bin", "", 200, size},
        {"64 MiB file resumed at 16 MiB", "/large.bin", "Range: bytes=16777216-\r\n", 206, size - (16u << 20)},
        {"CGI program's 64 MiB", "/large.cgi", "", 200, size},
    };
    // Far longer than 64 MiB takes at this pace.
    constexpr int DEADLINE_MS = 300000;
    // The reading tasks hold references to the connections, so each is allocated on its own and
    // stays put when the vector grows. They are also declared before the futures: if an assertion
    // leaves the test early, the futures are destroyed first, and those made by std::async wait
    // for their task to end, so no task outlives its connection.
    std::vector<std::unique_ptr<ClientConnection>> clients;
    std::vector<std::future<PacedReading>> readings;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<ClientConnection>(port_));
        ClientConnection& client = *clients.back();
        ASSERT_TRUE(client.send_bytes("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                      c.extra_headers + "\r\n"));
        readings.push_back(
            std::async(std::launch::async, [&client] { return client.receive_at_pace(1000000, DEADLINE_MS); }));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        PacedReading reading = readings[i].get();
        // Shows that the reading ended because the agent closed the connection, not because the
        // deadline ran out.
        EXPECT_TRUE(reading.peer_closed);
        HttpReply head = parse_reply(reading.head);
        EXPECT_EQ(head.status, c.status) << head.status_line;
        // `bytes` counts everything received, so the head, up to and including its blank line, is
        // taken off before the comparison with the body size.
        const size_t head_size = reading.head.find("\r\n\r\n") + 4;
        EXPECT_EQ(reading.bytes - head_size, c.body_size);
        // The right number of bytes could still be the wrong ones, so the last 16 must be the
        // ending. The size check comes first because the subtraction would wrap around on a
        // shorter tail.
        EXPECT_TRUE(reading.tail.size() >= ending.size() &&
                    reading.tail.compare(reading.tail.size() - ending.size(), ending.size(), ending) == 0);
    }
}

}  // namespace
