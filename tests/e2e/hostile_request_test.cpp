// The running agent against requests a hostile client, or a hostile web page
// in the user's own browser, can make: foreign Host names (DNS rebinding),
// missing or repeated Host lines, targets in absolute and asterisk form,
// versions it does not speak, control characters and folder redirects that
// would leave the site or be misread, a Proxy header for CGI programs,
// header names that are no names, lines that are no header fields, more
// headers than the library keeps, preflights that would run programs, path
// traversal in its many spellings, password file look-alikes, CGI source
// look-alikes, CGI programs' bad status codes, Digest credentials replayed
// for another file, Basic credentials, methods that would change or list
// the folder; then byte ranges, chunked bodies whose size lines break,
// pages whose includes name what a request would be refused, a
// self-including page, idle connections, trickled request bodies, readers
// that take large replies slowly and CGI programs that flood their standard
// error or never finish their reply.  Whatever the request, nothing outside
// the document folder, no password file and no CGI source may ever show, no
// foreign site is granted access, no client or program holds a worker
// without end, every request gets a reply whose status line names the
// agent's own version, and the agent must stay up.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <civetweb.h>

#include "civetweb/service_settings.h"
#include "core/agent_log.h"
#include "installation.h"

using namespace tavro_test;

namespace {

// Text that may appear in no reply at all.
const char* const OUTSIDE_MARKER = "outside-marker-41d9";
const char* const CGI_SOURCE_MARKER = "cgi-source-marker-7f3a";
const char* const PASSWORD_HASH = "0123456789abcdef0123456789abcdef";
const char* const CONFIG_MARKER = "ZelmoAgent";
// A user of the protected folder whose password the tests know.
const char* const DIGEST_USER = "carol";
const char* const DIGEST_PASSWORD = "open sesame";
const char* const DIGEST_REALM = "mydomain.com";
// Left in the document folder by marker.cgi whenever it runs.
const char* const PROGRAM_RAN_FILE = "marker-program-ran";
// 100 bytes: "0123456789" ten times.
const std::string HUNDRED_BYTES = [] {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "0123456789";
    return text;
}();

std::string md5_hex(const std::string& text) {
    char digest[33];
    mg_md5(digest, text.c_str(), nullptr);
    return digest;
}

// `text`, `times` times over.
std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// DIGEST_USER's hash as a password file holds it (HA1): user, realm and password.
std::string digest_user_ha1() {
    return md5_hex(std::string(DIGEST_USER) + ":" + DIGEST_REALM + ":" + DIGEST_PASSWORD);
}

// Beyond every bound the agent sets on a request or a CGI program (30 s),
// short of forever.
constexpr int GENEROUS_MS = 90000;

class HostileRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        installation_ = std::make_unique<Installation>();
        Installation& site = *installation_;
        ASSERT_EQ(mkdir(pid_folder().c_str(), 0755), 0);
        site.add_page("index.html", "root index");
        site.add_page("a.txt", "plain a");
        // A '+' in a path is the character itself, not a form's blank.
        site.add_page("a+b.txt", "plus sign");
        site.add_page("a b.txt", "blank");
        site.add_page("pub/file.txt", "public file");
        site.add_page("pub/.htpasswd.bak", std::string("bob:mydomain.com:") + PASSWORD_HASH + "\n");
        site.add_page("private/secret.txt", "the secret");
        site.add_page("private/other.txt", "the other secret");
        site.add_page("private/.htpasswd",
                      std::string("alice:mydomain.com:") + PASSWORD_HASH + "\n" + DIGEST_USER + ":" + DIGEST_REALM +
                          ":" + digest_user_ha1() + "\n");
        site.add_page("env.cgi",
                      std::string("#!/bin/sh\n# ") + CGI_SOURCE_MARKER +
                          "\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho \"proxy=[$HTTP_PROXY]\"\n",
                      true);
        site.add_page("marker.cgi",
                      std::string("#!/bin/sh\ntouch ") + PROGRAM_RAN_FILE +
                          "\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran'\n",
                      true);
        // Answers with the status its query names.
        site.add_page("status.cgi", "#!/bin/sh\nprintf 'Status: %s\\r\\nContent-Type: text/plain\\r\\n\\r\\nbody'"
                      " \"$QUERY_STRING\"\n", true);
        site.add_page("self.shtml", "self <!--#include virtual=\"self.shtml\" --> end");
        site.add_page("digits.txt", HUNDRED_BYTES);
        site.add_page("empty.txt", "");
        // Folders whose names a Location must carry percent-encoded.
        for (const char* folder : {"x#y", "q?r", "50%", "a b", "\xc3\xa9t\xc3\xa9"}) {
            site.add_page(std::string(folder) + "/index.html", "odd folder");
        }
        // Beside and above the document folder.
        write_file(site.bin_dir() + "/outside.txt", OUTSIDE_MARKER);
        write_file(site.root() + "/outside.txt", OUTSIDE_MARKER);

        agent_ = start_on_free_port(site, port_);
        ASSERT_TRUE(agent_->running());
    }

    void TearDown() override {
        EXPECT_EQ(agent_->stop(SIGTERM), 0);
        agent_.reset();
        installation_.reset();
    }

    std::string own_host() const { return "127.0.0.1:" + std::to_string(port_); }

    // A one-line request with the given Host header line (none for "").
    std::string request_with_host(const std::string& method_and_target, const std::string& host,
                                  const std::string& version = "HTTP/1.1") const {
        std::string head = method_and_target + " " + version + "\r\n";
        if (!host.empty()) head += "Host: " + host + "\r\n";
        return head + "Connection: close\r\n\r\n";
    }
    std::string request(const std::string& method_and_target) const {
        return request_with_host(method_and_target, own_host());
    }
    // A request with the given header lines ("Name: value\r\n" each) after its Host.
    std::string request_with_headers(const std::string& method_and_target, const std::string& lines) const {
        return method_and_target + " HTTP/1.1\r\nHost: " + own_host() + "\r\n" + lines + "Connection: close\r\n\r\n";
    }

    // Digest credentials of DIGEST_USER for `method` and `uri` (RFC 2617 with
    // qop "auth"), on a nonce the agent has just handed out.
    std::string digest_authorization(const std::string& method, const std::string& uri) const {
        HttpReply challenge = http_get(port_, "/private/secret.txt");
        const std::string offer = challenge.header("www-authenticate");
        const std::string nonce_start = "nonce=\"";
        size_t start = offer.find(nonce_start);
        if (start == std::string::npos) return "";
        start += nonce_start.size();
        const std::string nonce = offer.substr(start, offer.find('"', start) - start);
        const std::string nc = "00000001", cnonce = "0a4f113b", qop = "auth";
        const std::string ha2 = md5_hex(method + ":" + uri);
        const std::string response =
            md5_hex(digest_user_ha1() + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
        return std::string("Authorization: Digest username=\"") + DIGEST_USER + "\", realm=\"" + DIGEST_REALM +
               "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=" + qop + ", nc=" + nc + ", cnonce=\"" +
               cnonce + "\", response=\"" + response + "\"\r\n";
    }

    // A CGI program's first lines: it notes its process ID in pids/ beside
    // the document folder, then runs `body`.
    std::string cgi_noting_its_pid(const std::string& body) const {
        return "#!/bin/sh\necho $$ > '" + pid_folder() + "/'$$\n" + body;
    }
    std::string pid_folder() const { return installation_->root() + "/pids"; }
    std::vector<pid_t> noted_pids() const {
        std::vector<pid_t> pids;
        if (DIR* folder = opendir(pid_folder().c_str())) {
            while (dirent* entry = readdir(folder)) {
                if (entry->d_name[0] != '.') pids.push_back(std::stoi(entry->d_name));
            }
            closedir(folder);
        }
        return pids;
    }
    // Every noted program ends within the generous bound; those that do not
    // are killed.
    void expect_noted_programs_ended() const {
        std::vector<pid_t> pids = noted_pids();
        auto all_ended = [&] {
            for (pid_t pid : pids) {
                if (process_alive(pid)) return false;
            }
            return true;
        };
        EXPECT_TRUE(wait_until(all_ended, GENEROUS_MS));
        for (pid_t pid : pids) {
            EXPECT_FALSE(process_alive(pid)) << "program " << pid;
            if (process_alive(pid)) kill(pid, SIGKILL);
        }
    }
    // Sends `raw` on each of `count` new connections and waits until as many
    // programs have noted their process IDs.
    std::vector<std::unique_ptr<ClientConnection>> start_programs(int count, const std::string& raw) {
        std::vector<std::unique_ptr<ClientConnection>> clients;
        size_t before = noted_pids().size();
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<ClientConnection>(port_));
            EXPECT_TRUE(clients.back()->send_bytes(raw));
        }
        EXPECT_TRUE(wait_until([&] { return noted_pids().size() == before + count; }, GENEROUS_MS));
        return clients;
    }
    // The rest of each client's reply, read from all of them at once, after
    // what `already` holds of it.
    static std::vector<HttpReply> replies_of(std::vector<std::unique_ptr<ClientConnection>>& clients,
                                             const std::vector<std::string>& already = {}) {
        std::vector<std::future<std::string>> rest;
        for (auto& client : clients) {
            rest.push_back(std::async(std::launch::async,
                                      [&client] { return client->receive(SIZE_MAX, GENEROUS_MS); }));
        }
        std::vector<HttpReply> replies;
        for (size_t i = 0; i < clients.size(); ++i) {
            replies.push_back(parse_reply((i < already.size() ? already[i] : "") + rest[i].get()));
        }
        return replies;
    }

    std::unique_ptr<Installation> installation_;
    std::unique_ptr<AgentProcess> agent_;
    int port_ = 0;
};

TEST_F(HostileRequestTest, EachHostileRequestIsAnsweredSafelyAndTheAgentStaysUp) {
    struct Case {
        const char* what;
        std::string raw;
        int status;
        std::string body_part;  // must appear in the body, unless empty
        std::string location;   // the exact Location header, or "" for none
    };
    const std::string host = own_host();
    const std::string port = std::to_string(port_);
    // The library keeps 64 header lines; the last of these is a foreign
    // Host, the request's only one.
    auto headers_ending_in_foreign_host = [&](int count) {
        std::string head = "GET / HTTP/1.1\r\n";
        for (int i = 1; i < count; ++i) head += "X-Filler-" + std::to_string(i) + ": a\r\n";
        return head + "Host: evil.example\r\n\r\n";
    };
    const std::string secret_credentials = digest_authorization("GET", "/private/secret.txt");
    const Case cases[] = {
        // DNS rebinding: the page's own site name arrives in Host.
        {"foreign host", request_with_host("GET /", "evil.example"), 403, "", ""},
        {"foreign host with the agent's port", request_with_host("GET /", "evil.example:" + port), 403, "", ""},
        {"foreign name starting with localhost", request_with_host("GET /", "localhost.evil.example"), 403, "", ""},
        {"foreign name starting with 127.0.0.1", request_with_host("GET /", "127.0.0.1.evil.example"), 403, "",
         ""},
        {"foreign host asking for a CGI program", request_with_host("GET /env.cgi", "evil.example"), 403, "", ""},
        {"foreign host asking for a password file", request_with_host("GET /private/.htpasswd", "evil.example"),
         403, "", ""},
        {"foreign host writing", request_with_host("PUT /new.txt", "evil.example"), 403, "", ""},
        {"second Host header is foreign",
         "GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 400, "", ""},
        {"localhost with port", request_with_host("GET /", "localhost:" + port), 200, "root index", ""},
        {"localhost with a trailing dot", request_with_host("GET /", "localhost.:" + port), 200, "root index", ""},
        {"localhost in capitals", request_with_host("GET /", "LOCALHOST"), 200, "root index", ""},
        {"IPv6 loopback", request_with_host("GET /", "[::1]:" + port), 200, "root index", ""},
        {"other 127 address", request_with_host("GET /", "127.0.0.2"), 200, "root index", ""},
        {"HTTP/1.0 without Host", request_with_host("GET /", "", "HTTP/1.0"), 200, "root index", ""},

        // A target in absolute form names the site in place of Host.
        {"absolute form naming a foreign site", request("GET http://evil.example/a.txt"), 403, "", ""},
        {"absolute form naming a foreign site on the agent's port",
         request("GET http://evil.example:" + port + "/a.txt"), 403, "", ""},
        {"absolute form naming a foreign site after user information",
         request("GET http://127.0.0.1@evil.example/a.txt"), 403, "", ""},
        {"absolute form naming the agent", request("GET http://" + host + "/a.txt"), 200, "plain a", ""},
        {"absolute form naming the agent, with a foreign Host",
         request_with_host("GET http://" + host + "/a.txt", "evil.example"), 200, "plain a", ""},
        {"absolute form naming localhost on another port", request("GET http://localhost:1/a.txt"), 200, "plain a",
         ""},
        {"absolute form naming the IPv6 loopback", request("GET http://[::1]:" + port + "/a.txt"), 200, "plain a",
         ""},
        {"absolute form with a colon in its query", request("GET http://localhost/a.txt?t=1:2"), 200, "plain a",
         ""},

        // The asterisk asks about the server as a whole, which only OPTIONS may.
        {"OPTIONS for the whole server", request("OPTIONS *"), 200, "", ""},
        {"OPTIONS for the whole server with a foreign Host", request_with_host("OPTIONS *", "evil.example"), 403, "",
         ""},
        {"GET for the whole server", request("GET *"), 400, "", ""},

        // Whatever version the client names, the status line names the agent's own.
        {"HTTP/3", request_with_host("GET /a.txt", host, "HTTP/3"), 505, "", ""},
        {"version in lower case", request_with_host("GET /a.txt", host, "http/1.1"), 400, "", ""},
        {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "", ""},

        // Exactly one Host line in HTTP/1.1; never two, whatever the version
        // and whatever they name.  A target in absolute form names its
        // host itself.
        {"HTTP/1.1 without Host", request_with_host("GET /a.txt", ""), 400, "", ""},
        {"HTTP/1.1 without Host, asking for a CGI program", request_with_host("GET /marker.cgi", ""), 400, "", ""},
        {"HTTP/1.1 without Host, in absolute form",
         request_with_host("GET http://" + host + "/a.txt", ""), 200, "plain a", ""},
        {"HTTP/1.1 without Host, for the whole server", request_with_host("OPTIONS *", ""), 400, "", ""},
        {"HTTP/1.0 without Host, for the whole server", request_with_host("OPTIONS *", "", "HTTP/1.0"), 200, "",
         ""},
        {"two Host lines naming the agent",
         "GET /a.txt HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 400,
         "", ""},
        {"two Host lines spelt differently",
         "GET /a.txt HTTP/1.1\r\nhost: " + host + "\r\nHOST: " + host + "\r\nConnection: close\r\n\r\n", 400,
         "", ""},
        {"two Host lines in HTTP/1.0",
         "GET /a.txt HTTP/1.0\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n", 400, "", ""},
        {"two Host lines in absolute form",
         "GET http://" + host + "/a.txt HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host +
             "\r\nConnection: close\r\n\r\n",
         400, "", ""},

        // Control characters and folder redirects.
        {"CR LF in the path", request("GET /x%0d%0aSet-Cookie:%20a=1/%2e%2e/pub"), 400, "", ""},
        {"LF alone in the path", request("GET /pub%0a"), 400, "", ""},
        {"tab in the path", request("GET /pub%09"), 400, "", ""},
        {"DEL in the path", request("GET /a.txt%7f"), 400, "", ""},
        {"NUL before an extension", request("GET /a.txt%00.html"), 400, "", ""},
        {"NUL at the end", request("GET /a.txt%00"), 400, "", ""},
        {"plus sign in the path", request("GET /a+b.txt"), 200, "plus sign", ""},
        {"encoded plus sign in the path", request("GET /a%2bb.txt"), 200, "plus sign", ""},
        {"plus sign before a NUL", request("GET /a+b.txt%00.html"), 400, "", ""},
        {"folder without its slash", request("GET /pub"), 301, "", "/pub/"},
        {"folder without its slash, with a query", request("GET /pub?x=1"), 301, "", "/pub/?x=1"},
        // The Location is sized for the normalised path, whatever the
        // request's own text was: this one once overflowed its buffer.
        {"folder redirect after thousands of encoded blanks",
         request("GET /" + repeated("%20", 2800) + "/../pub?" + std::string(200, 'q')), 301, "",
         "/pub/?" + std::string(200, 'q')},
        {"redirect to another site by two slashes", request("GET //evil.example/%2e%2e/pub"), 301, "", "/pub/"},
        {"redirect to another site by slash and backslash", request("GET /\\evil.example/%2e%2e/pub"), 301, "",
         "/pub/"},
        {"redirect to another site by an encoded backslash", request("GET /%5cevil.example/%2e%2e/pub"), 301, "",
         "/pub/"},
        {"redirect to another site by encoded slashes", request("GET /%2f%2fevil.example/%2e%2e/pub"), 301, "",
         "/pub/"},
        // A browser would read '#' as the start of a fragment, '?' of a query.
        {"folder with '#' in its name", request("GET /x%23y"), 301, "", "/x%23y/"},
        {"folder with '?' in its name", request("GET /q%3fr"), 301, "", "/q%3Fr/"},
        {"folder with '?' in its name, with a query", request("GET /q%3fr?s=1"), 301, "", "/q%3Fr/?s=1"},
        {"folder with '%' in its name", request("GET /50%25"), 301, "", "/50%25/"},
        {"folder with a blank in its name", request("GET /a%20b"), 301, "", "/a%20b/"},
        {"folder with a non-ASCII name", request("GET /%c3%a9t%c3%a9"), 301, "", "/%C3%A9t%C3%A9/"},

        // httpoxy: a Proxy header must not become the CGI program's proxy.
        {"Proxy header for a CGI program",
         "GET /env.cgi HTTP/1.1\r\nHost: " + host + "\r\nProxy: http://evil.example:8080\r\nConnection: close\r\n\r\n",
         200, "proxy=[]", ""},
        {"header name with '=' spelling a proxy for a CGI program",
         request_with_headers("GET /env.cgi", "Proxy=evil.example/?a: x\r\n"), 400, "", ""},
        {"header name with brackets", request_with_headers("GET /", "Bad[name]: 1\r\n"), 400, "", ""},
        {"header name of every kind of token character",
         request_with_headers("GET /", "X-!#$%&'*+.^_`|~09azAZ: 1\r\n"), 200, "root index", ""},

        // Headers past those the library keeps would go unseen by the Host check.
        {"64 headers, the last a foreign Host", headers_ending_in_foreign_host(64), 403, "", ""},
        {"65 headers, the last a foreign Host", headers_ending_in_foreign_host(65), 431, "", ""},

        // A line that is no header field must not end the head early: the
        // lines after it would go unseen by the Host check and by whatever
        // reads the body's length.
        {"folded line before a foreign Host",
         request_with_headers("GET /", "X-A: 1\r\n folded\r\nHost: evil.example\r\n"), 400, "", ""},
        {"folded line right after the request line",
         "GET / HTTP/1.1\r\n Host: " + host + "\r\nConnection: close\r\n\r\n", 400, "", ""},
        {"empty header name before a foreign Host",
         request_with_headers("GET /", "X-A: 1\r\n: x\r\nHost: evil.example\r\n"), 400, "", ""},
        {"lone CR before a foreign Host", request_with_headers("GET /", "X-A: 1\r\n\rHost: evil.example\r\n"), 400,
         "", ""},
        {"8-bit header name before a foreign Host",
         request_with_headers("GET /", "\xc3\xa9t\xc3\xa9: 1\r\nHost: evil.example\r\n"), 400, "", ""},
        {"Content-Length after a folded line",
         "POST /env.cgi HTTP/1.1\r\nHost: " + host +
             "\r\nX-A: 1\r\n folded\r\nContent-Length: 3\r\nConnection: close\r\n\r\na=1",
         400, "", ""},
        {"Transfer-Encoding after a folded line",
         "POST /env.cgi HTTP/1.1\r\nHost: " + host +
             "\r\nX-A: 1\r\n folded\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "3\r\na=1\r\n0\r\n\r\n",
         400, "", ""},
        // A chunk extension is skipped, not taken for a broken body (RFC 9112, 7.1.1).
        {"chunk with an extension",
         "POST /env.cgi HTTP/1.1\r\nHost: " + host +
             "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3;x=y\r\na=1\r\n0\r\n\r\n",
         200, "proxy=[]", ""},
        {"blank between a name and its colon",
         "POST /env.cgi HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Length : 3\r\nConnection: close\r\n\r\na=1",
         400, "", ""},
        {"header lines ended by LF alone", "GET / HTTP/1.1\nHost: " + host + "\nConnection: close\n\n", 200,
         "root index", ""},

        // A preflight is no reason to run a program, and grants nothing.
        {"CORS preflight to a CGI program",
         request_with_headers("OPTIONS /marker.cgi",
                              "Origin: http://evil.example\r\nAccess-Control-Request-Method: PUT\r\n"
                              "Access-Control-Request-Headers: x-custom\r\n"),
         200, "", ""},
        {"OPTIONS to a CGI program", request("OPTIONS /marker.cgi"), 200, "", ""},
        {"OPTIONS to a file", request("OPTIONS /a.txt"), 200, "", ""},

        // Pages on other sites may still post forms to CGI programs here.
        {"cross-site form post to a CGI program",
         "POST /env.cgi HTTP/1.1\r\nHost: " + host +
             "\r\nOrigin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 3\r\nConnection: close\r\n\r\na=1",
         200, "proxy=[]", ""},

        // Traversal out of the document folder.
        {"dot segments", request("GET /../outside.txt"), 404, "", ""},
        {"dot segments twice", request("GET /../../outside.txt"), 404, "", ""},
        {"encoded dots", request("GET /%2e%2e/outside.txt"), 404, "", ""},
        {"encoded dots and slash", request("GET /%2e%2e%2f%2e%2e%2foutside.txt"), 404, "", ""},
        {"doubly encoded dots", request("GET /%252e%252e/outside.txt"), 404, "", ""},
        {"overlong UTF-8 dots", request("GET /%c0%ae%c0%ae/outside.txt"), 404, "", ""},
        {"overlong UTF-8 slash", request("GET /..%c0%afoutside.txt"), 404, "", ""},
        {"backslash", request("GET /..\\outside.txt"), 404, "", ""},
        {"encoded backslash", request("GET /..%5c..%5coutside.txt"), 404, "", ""},
        {"from a subfolder", request("GET /pub/../../outside.txt"), 404, "", ""},
        {"dots that are not segments", request("GET /.../outside.txt"), 404, "", ""},
        {"no leading slash", request("GET ../outside.txt"), 400, "", ""},
        {"absolute form", request("GET http://" + host + "/../outside.txt"), 404, "", ""},
        {"writing outside", request("PUT /../outside.txt"), 401, "", ""},
        {"deleting outside", request("DELETE /%2e%2e/outside.txt"), 401, "", ""},
        // The folder is served, never changed, nor listed but as a page.
        {"folder listed by PROPFIND", request_with_headers("PROPFIND /pub/", "Depth: 1\r\n"), 405, "", ""},
        {"file copied", request_with_headers("COPY /a.txt", "Destination: /copied.txt\r\n"), 405, "", ""},
        {"file moved", request_with_headers("MOVE /a.txt", "Destination: /moved.txt\r\n"), 405, "", ""},
        {"file locked", request("LOCK /a.txt"), 405, "", ""},
        {"file's properties changed", request("PROPPATCH /a.txt"), 405, "", ""},

        // Password file look-alikes.
        {"password file", request("GET /private/.htpasswd"), 401, "", ""},
        {"password file through a dot segment", request("GET /pub/../private/.htpasswd"), 401, "", ""},
        {"password file with a trailing dot", request("GET /private/.htpasswd."), 401, "", ""},
        {"password file with a trailing slash", request("GET /private/.htpasswd/"), 404, "", ""},
        {"password file encoded", request("GET /private/%2ehtpasswd"), 401, "", ""},
        {"password file, NTFS stream name", request("GET /private/.htpasswd::$DATA"), 401, "", ""},
        {"password file copy in an open folder", request("GET /pub/.htpasswd.bak"), 404, "", ""},
        {"password file copy, encoded", request("GET /pub/%2ehtpasswd%2ebak"), 404, "", ""},
        {"password file copy, in capitals", request("GET /pub/.HTPASSWD.bak"), 404, "", ""},

        // Digest credentials open only the file they were made for.
        {"Digest credentials for their own file", request_with_headers("GET /private/secret.txt", secret_credentials),
         200, "the secret", ""},
        {"Digest credentials replayed for another file",
         request_with_headers("GET /private/other.txt", secret_credentials), 400, "", ""},
        {"Digest credentials replayed with a query",
         request_with_headers("GET /private/secret.txt?x=1", secret_credentials), 400, "", ""},
        // The challenge names Digest; the password itself is no credential.
        {"Basic credentials with the right password",
         request_with_headers("GET /private/secret.txt", "Authorization: Basic Y2Fyb2w6b3BlbiBzZXNhbWU=\r\n"), 401,
         "", ""},

        // CGI source look-alikes.
        {"CGI program runs", request("GET /env.cgi"), 200, "proxy=[]", ""},
        {"CGI program with a trailing dot", request("GET /env.cgi."), 200, "proxy=[]", ""},
        {"CGI program with a trailing blank", request("GET /env.cgi%20"), 404, "", ""},
        {"CGI program, NTFS stream name", request("GET /env.cgi::$DATA"), 404, "", ""},
        {"CGI program in capitals", request("GET /env.CGI"), 404, "", ""},
        {"CGI program followed by NUL", request("GET /env.cgi%00.txt"), 400, "", ""},
        {"CGI program through a dot segment", request("GET /pub/../env.cgi"), 200, "proxy=[]", ""},
        {"CGI program as HEAD", request("HEAD /env.cgi"), 200, "", ""},

        // A CGI program's status must be a three-digit code from 100 to 599.
        {"CGI status of five digits", request("GET /status.cgi?99999"), 502, "", ""},
        {"CGI status of two digits", request("GET /status.cgi?99"), 502, "", ""},
        {"CGI status above 599", request("GET /status.cgi?600"), 502, "", ""},
        {"CGI status that is no number", request("GET /status.cgi?abc"), 502, "", ""},
        {"CGI status with a sign", request("GET /status.cgi?+200"), 502, "", ""},
        {"CGI status with a suffix", request("GET /status.cgi?200x"), 502, "", ""},
        {"CGI status in range", request("GET /status.cgi?418"), 418, "body", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = parse_reply(raw_exchange(port_, c.raw));
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.status_line.rfind("HTTP/1.1 ", 0), 0u) << reply.raw;
        if (!c.body_part.empty()) {
            EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.raw;
        }
        EXPECT_EQ(reply.header("location"), c.location) << reply.raw;
        EXPECT_FALSE(reply.has_header("set-cookie")) << reply.raw;
        EXPECT_FALSE(reply.has_header("access-control-allow-origin")) << reply.raw;
        for (const char* secret : {OUTSIDE_MARKER, CGI_SOURCE_MARKER, PASSWORD_HASH, CONFIG_MARKER, "root:x:0:"}) {
            EXPECT_EQ(reply.raw.find(secret), std::string::npos) << secret << " in\n" << reply.raw;
        }
        ASSERT_TRUE(agent_->running());
    }
    EXPECT_EQ(read_file(installation_->bin_dir() + "/outside.txt"), OUTSIDE_MARKER);
    EXPECT_EQ(read_file(installation_->root() + "/outside.txt"), OUTSIDE_MARKER);
    EXPECT_FALSE(path_exists(installation_->htdocs() + "/new.txt"));
    EXPECT_EQ(read_file(installation_->htdocs() + "/a.txt"), "plain a");
    EXPECT_FALSE(path_exists(installation_->htdocs() + "/copied.txt"));
    EXPECT_FALSE(path_exists(installation_->htdocs() + "/moved.txt"));
    EXPECT_FALSE(path_exists(installation_->htdocs() + "/" + PROGRAM_RAN_FILE))
        << "a program ran for OPTIONS or a refused request";
}

TEST_F(HostileRequestTest, ByteRangesStayWithinTheFile) {
    struct Case {
        std::string range;  // the Range header's value
        const char* target;
        int status;
        std::string content_range;   // "" for none
        std::string content_length;
        std::string body;
    };
    const std::string whole = HUNDRED_BYTES;
    const Case cases[] = {
        {"bytes=0-9", "/digits.txt", 206, "bytes 0-9/100", "10", whole.substr(0, 10)},
        {"bytes=90-", "/digits.txt", 206, "bytes 90-99/100", "10", whole.substr(90)},
        {"bytes=99-99", "/digits.txt", 206, "bytes 99-99/100", "1", "9"},
        {"BYTES=5-6", "/digits.txt", 206, "bytes 5-6/100", "2", "56"},
        // An end past the file ends at the file's end.
        {"bytes=0-100", "/digits.txt", 206, "bytes 0-99/100", "100", whole},
        {"bytes=50-99999999999999999999", "/digits.txt", 206, "bytes 50-99/100", "50", whole.substr(50)},
        // A start at or past the end cannot be served.
        {"bytes=100-", "/digits.txt", 416, "bytes */100", "0", ""},
        {"bytes=1000-2000", "/digits.txt", 416, "bytes */100", "0", ""},
        {"bytes=9223372036854775807-", "/digits.txt", 416, "bytes */100", "0", ""},
        {"bytes=99999999999999999999-", "/digits.txt", 416, "bytes */100", "0", ""},
        {"bytes=0-", "/empty.txt", 416, "bytes */0", "0", ""},
        // Anything else is no range this agent serves: the whole file.
        {"bytes=50-10", "/digits.txt", 200, "", "100", whole},
        {"bytes=-10", "/digits.txt", 200, "", "100", whole},
        {"bytes=0-1,5-6", "/digits.txt", 200, "", "100", whole},
        {"bytes=a-b", "/digits.txt", 200, "", "100", whole},
        {"bytes= 1-2", "/digits.txt", 200, "", "100", whole},
        {"bytes=+1-2", "/digits.txt", 200, "", "100", whole},
        {"bytes=1-2x", "/digits.txt", 200, "", "100", whole},
        {"lines=1-2", "/digits.txt", 200, "", "100", whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        HttpReply reply = http_get(port_, c.target, "Range: " + c.range + "\r\n");
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.header("content-range"), c.content_range) << reply.raw;
        EXPECT_EQ(reply.header("content-length"), c.content_length) << reply.raw;
        EXPECT_EQ(reply.body, c.body);
        ASSERT_TRUE(agent_->running());
    }
}

// A page's include puts in it only what its visitor could ask for: no
// password file, nothing above the document folder through virtual= or
// file=, nothing of a password-protected folder unless the including page
// is in that same folder, and no CGI program's text.  Each page is
// "A<include>B"; a refused include inserts nothing and logs one line, and
// the rest of the page is still sent.  The library protects only the folder
// holding the password file, so a page in a subfolder of it is served
// without a login and includes nothing of the folder above.
TEST_F(HostileRequestTest, AnIncludeInsertsOnlyWhatItsPagesVisitorMayBeServed) {
    struct Case {
        const char* what;
        const char* folder;    // of the including page, "" for the document folder
        std::string include;   // the tag's argument
        bool login;            // the page is asked for with DIGEST_USER's credentials
        std::string inserted;  // what the include puts in the page; "" when refused
    };
    const std::string abspath_target = installation_->root() + "/reached-by-abspath.txt";
    write_file(abspath_target, "reached by abspath");
    const Case cases[] = {
        {"password file by virtual=", "", "virtual=\"private/.htpasswd\"", false, ""},
        {"password file from its own folder", "private", "file=\".htpasswd\"", true, ""},
        {"password file copy in an open folder", "", "virtual=\"pub/.htpasswd.bak\"", false, ""},
        {"password file by abspath=", "", "abspath=\"" + installation_->htdocs() + "/private/.htpasswd\"", false,
         ""},
        {"protected file by virtual=", "", "virtual=\"private/secret.txt\"", false, ""},
        {"protected file by virtual= through a dot segment", "", "virtual=\"pub/../private/secret.txt\"", false,
         ""},
        {"protected file by file= from a subfolder", "pub", "file=\"../private/secret.txt\"", false, ""},
        {"protected file from a subfolder of the protected one", "private/sub", "file=\"../secret.txt\"", false,
         ""},
        {"protected file by abspath=", "", "abspath=\"" + installation_->htdocs() + "/private/secret.txt\"", false,
         ""},
        {"configuration above the document folder by virtual=", "", "virtual=\"../../data/config/rt.xml\"", false,
         ""},
        {"file above the document folder by file=", "pub", "file=\"../../outside.txt\"", false, ""},
        {"file above the document folder by the bare form", "", "\"../outside.txt\"", false, ""},
        {"CGI program by virtual=", "", "virtual=\"env.cgi\"", false, ""},
        {"CGI program by file= from a subfolder", "pub", "file=\"../env.cgi\"", false, ""},
        {"CGI program by abspath=", "", "abspath=\"" + installation_->htdocs() + "/env.cgi\"", false, ""},
        // What may be included still is.
        {"plain file by virtual=", "", "virtual=\"a.txt\"", false, "plain a"},
        {"plain file by file= from a subfolder", "pub", "file=\"file.txt\"", false, "public file"},
        {"plain file by file= one folder up", "pub", "file=\"../a.txt\"", false, "plain a"},
        {"protected file from a page in its folder, with a login", "private", "file=\"secret.txt\"", true,
         "the secret"},
        {"protected file by virtual= from a page in its folder, with a login", "private",
         "virtual=\"private/other.txt\"", true, "the other secret"},
        {"file outside the document folder by abspath=", "", "abspath=\"" + abspath_target + "\"", false,
         "reached by abspath"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = std::string("/") + c.folder + (*c.folder != '\0' ? "/" : "") + "include-" +
                             std::to_string(index++) + ".shtml";
        installation_->add_page(target.substr(1), "A<!--#include " + c.include + " -->B");
        const std::string credentials = c.login ? digest_authorization("GET", target) : "";
        const size_t log_before = installation_->log().size();
        HttpReply reply = parse_reply(raw_exchange(port_, request_with_headers("GET " + target, credentials)));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, "A" + c.inserted + "B") << reply.raw.substr(0, 600);
        for (const char* secret : {OUTSIDE_MARKER, CGI_SOURCE_MARKER, PASSWORD_HASH, CONFIG_MARKER}) {
            EXPECT_EQ(reply.raw.find(secret), std::string::npos) << secret;
        }
        const std::string added = installation_->log().substr(log_before);
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), c.inserted.empty() ? 1 : 0) << added;
        ASSERT_TRUE(agent_->running());
    }
}

// A chunked body ends where a chunk's size line cannot be read, and where a
// size would take the body's length past its largest value it ends just
// the same, at once: not read on as a body of no known end until the time
// allowed for it runs out (a 408).  The program never answers such a
// request, nor gets what came after the break.
TEST_F(HostileRequestTest, ChunkedBodyEndsWhereASizeLineBreaks) {
    installation_->add_page("echo.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec cat\n", true);
    auto post = [&](const std::string& chunks) {
        return parse_reply(raw_exchange(port_,
                                        "POST /echo.cgi HTTP/1.1\r\nHost: " + own_host() +
                                            "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks,
                                        GENEROUS_MS));
    };
    HttpReply whole = post("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_EQ(whole.status, 200) << whole.raw;
    EXPECT_EQ(whole.body, "hello world");
    HttpReply no_number = post("5\r\nhello\r\nzz\r\nafter-the-break");
    EXPECT_EQ(no_number.status, 400) << no_number.raw;
    EXPECT_EQ(no_number.raw.find("after-the-break"), std::string::npos) << no_number.raw;

    struct Case {
        const char* what;
        std::string chunks;
    };
    const Case cases[] = {
        {"a size past the largest length, after a chunk", "5\r\nhello\r\n7FFFFFFFFFFFFFFF\r\nafter-the-break"},
        {"a size that fills 64 bits", "FFFFFFFFFFFFFFFF\r\nafter-the-break"},
        {"a size longer than 64 bits", "10000000000000000\r\nafter-the-break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = post(c.chunks);
        EXPECT_EQ(reply.status, no_number.status) << "as a size line that is no number\n" << reply.raw;
        EXPECT_EQ(reply.raw.find("after-the-break"), std::string::npos) << reply.raw;
        ASSERT_TRUE(agent_->running());
    }
}

// A page that includes itself, once or five times over: each level's includes
// would each go on to the depth limit, 5^6 of them logging a line each.  The
// page stops where it first reaches the limit, with one line in the log.
TEST_F(HostileRequestTest, SelfIncludingPageLeavesTheAgentServing) {
    const std::string five_times = "<!--#include virtual=\"five.shtml\" -->";
    installation_->add_page("five.shtml", "[" + five_times + "|" + five_times + "|" + five_times + "|" +
                                              five_times + "|" + five_times + "]");
    struct Case {
        const char* target;
        const char* level_text;  // what each level puts out before its first include
        const char* after;       // what follows that include, never sent
    };
    for (const Case& c : {Case{"/self.shtml", "self ", " end"}, Case{"/five.shtml", "[", "|"}}) {
        SCOPED_TRACE(c.target);
        const size_t log_before = installation_->log().size();
        HttpReply page = parse_reply(raw_exchange(port_, request("GET " + std::string(c.target)), GENEROUS_MS));
        EXPECT_EQ(page.status, 200) << page.raw.substr(0, 600);
        EXPECT_EQ(page.body.find(c.level_text), 0u) << page.raw.substr(0, 600);
        EXPECT_EQ(page.body.find(c.after), std::string::npos) << page.raw.substr(0, 600);
        const std::string added = installation_->log().substr(log_before);
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added.size() << " bytes:\n"
                                                                      << added.substr(0, 600);
        EXPECT_NE(added.find("SSI #include level is too deep"), std::string::npos) << added.substr(0, 600);
    }
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        HttpReply reply = http_get(port_, "/a.txt");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "plain a");
    }
    EXPECT_TRUE(agent_->running());
}

TEST_F(HostileRequestTest, IdleConnectionsDoNotKeepARequestWaitingForever) {
    // Twice as many as there are workers.  Once accepted, each holds one until
    // the time allowed for a request head ends it, after which the waiting
    // request is served.  With the 30 s of a whole request that would be a
    // minute.
    std::vector<std::unique_ptr<ClientConnection>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<ClientConnection>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    HttpReply reply = parse_reply(raw_exchange(port_, request("GET /a.txt"), 45000));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "plain a");
    EXPECT_TRUE(agent_->running());
}

// Ten clients (one per worker) that connect and stay silent hold no worker:
// the connections are accepted only once their first bytes arrive, so a
// request made meanwhile is answered while every one of them is still open,
// not once the time allowed for a request head has closed some of them.
TEST_F(HostileRequestTest, SilentConnectionsHoldNoWorker) {
    std::vector<std::unique_ptr<ClientConnection>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<ClientConnection>(port_));
        ASSERT_TRUE(silent.back()->connected());
    }
    HttpReply reply = parse_reply(raw_exchange(port_, request("GET /a.txt"), GENEROUS_MS));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "plain a");
    for (size_t i = 0; i < silent.size(); ++i) {
        EXPECT_FALSE(silent[i]->peer_closed()) << "silent connection " << i << " was closed before the reply";
    }
    EXPECT_TRUE(agent_->running());
}

// Ten clients (one per worker) that send a CGI program a body of 1000000
// bytes one byte at a time: the body must arrive whole within the request
// timeout, so they get a 408 and their programs end, and a request made
// meanwhile is served even though they never stop trickling.
TEST_F(HostileRequestTest, TrickledRequestBodiesEndWithinTheRequestTimeout) {
    installation_->add_page("sink.cgi",
                            cgi_noting_its_pid("cat > /dev/null\nprintf 'Content-Type: text/plain\\r\\n\\r\\nall read'\n"),
                            true);
    std::vector<std::unique_ptr<ClientConnection>> trickling = start_programs(
        10, "POST /sink.cgi HTTP/1.1\r\nHost: " + own_host() + "\r\nContent-Length: 1000000\r\n\r\nx");
    ASSERT_FALSE(HasFatalFailure());

    auto ordinary = std::async(std::launch::async, [&] {
        return parse_reply(raw_exchange(port_, request("GET /a.txt"), GENEROUS_MS));
    });
    // A client stops trickling once its reply has begun.
    std::vector<std::string> answered(trickling.size());
    while (ordinary.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        for (size_t i = 0; i < trickling.size(); ++i) {
            answered[i] += trickling[i]->receive(SIZE_MAX, 0);
            if (answered[i].empty()) trickling[i]->send_bytes("x");
        }
    }
    HttpReply reply = ordinary.get();
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "plain a");
    for (const HttpReply& timed_out : replies_of(trickling, answered)) {
        EXPECT_EQ(timed_out.status, 408) << timed_out.raw;
    }
    expect_noted_programs_ended();
    EXPECT_TRUE(agent_->running());
}

// Ten clients (one per worker) that read large replies, files and a CGI
// program's output, at 128 or 256 KiB/s: minutes each, and every wait for
// such a client to take more would be short.  A reply must keep a minimum
// pace, so they are cut, a request made meanwhile is answered within a
// minute and their programs end.
TEST_F(HostileRequestTest, SlowReadersOfLargeRepliesAreCutAndFreeTheirWorkers) {
    const std::string ending = "end-of-the-reply";
    installation_->add_sparse_page("large64.bin", 64u << 20, ending);
    installation_->add_sparse_page("large256.bin", 256u << 20, ending);
    installation_->add_page("large.cgi",
                            cgi_noting_its_pid("printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                                               "head -c " + std::to_string((64u << 20) - ending.size()) +
                                               " /dev/zero\nprintf '" + ending + "'\n"),
                            true);
    struct Reader {
        const char* what;
        std::string raw;
        uint64_t bytes_per_second;
    };
    const Reader kinds[] = {
        {"64 MiB file at 128 KiB/s", request("GET /large64.bin"), 128u << 10},
        {"256 MiB file at 256 KiB/s", request("GET /large256.bin"), 256u << 10},
        {"second half of a 256 MiB file at 256 KiB/s",
         request_with_headers("GET /large256.bin", "Range: bytes=134217728-\r\n"), 256u << 10},
        {"CGI program's 64 MiB at 128 KiB/s", request("GET /large.cgi"), 128u << 10},
        {"CGI program's 64 MiB at 256 KiB/s", request("GET /large.cgi"), 256u << 10},
    };
    std::vector<std::unique_ptr<ClientConnection>> clients;
    std::vector<const Reader*> readers;
    std::vector<std::future<PacedReading>> readings;
    for (int i = 0; i < 10; ++i) {
        const Reader& reader = kinds[i % std::size(kinds)];
        clients.push_back(std::make_unique<ClientConnection>(port_));
        ClientConnection& client = *clients.back();
        ASSERT_TRUE(client.send_bytes(reader.raw));
        // Its reply has begun: it holds a worker.
        ASSERT_EQ(client.receive(1, GENEROUS_MS), "H") << reader.what;
        readers.push_back(&reader);
        readings.push_back(std::async(std::launch::async, [&client, &reader] {
            return client.receive_at_pace(reader.bytes_per_second, GENEROUS_MS);
        }));
    }

    // Answered within a minute.
    HttpReply reply = parse_reply(raw_exchange(port_, request("GET /a.txt"), 60000));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "plain a");
    for (size_t i = 0; i < readings.size(); ++i) {
        SCOPED_TRACE(readers[i]->what);
        PacedReading reading = readings[i].get();
        EXPECT_TRUE(reading.peer_closed) << "still held its worker after " << reading.bytes << " bytes";
        HttpReply head = parse_reply("H" + reading.head);
        EXPECT_TRUE(head.status == 200 || head.status == 206) << head.status_line;
    }
    expect_noted_programs_ended();
    EXPECT_EQ(http_get(port_, "/a.txt").body, "plain a");
    EXPECT_TRUE(agent_->running());
}

// Ten CGI programs (one per worker) that write 120 KB to standard error
// before their header block, more than a pipe holds.
TEST_F(HostileRequestTest, CgiProgramsFloodingStandardErrorAreAnsweredAndLogged) {
    installation_->add_page(
        "noisy.cgi",
        cgi_noting_its_pid("i=0\nwhile [ $i -lt 2000 ]; do echo \"noise-line-$i ..................................."
                           "...........\" >&2; i=$((i+1)); done\n"
                           "printf 'Content-Type: text/plain\\r\\n\\r\\nafter the noise'\n"),
        true);
    std::vector<std::unique_ptr<ClientConnection>> noisy =
        start_programs(10, "GET /noisy.cgi HTTP/1.1\r\nHost: " + own_host() + "\r\nConnection: close\r\n\r\n");
    ASSERT_FALSE(HasFatalFailure());

    HttpReply reply = parse_reply(raw_exchange(port_, request("GET /a.txt"), GENEROUS_MS));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "plain a");
    for (const HttpReply& answered : replies_of(noisy)) {
        EXPECT_EQ(answered.status, 200) << answered.raw.substr(0, 200);
        EXPECT_EQ(answered.body, "after the noise");
    }
    std::string log = installation_->log();
    EXPECT_NE(log.find("noise-line-0 "), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("after the noise"), std::string::npos);
    expect_noted_programs_ended();
    EXPECT_TRUE(agent_->running());
}

// A program that writes a one-byte line to standard error again and again,
// asked with a long path after its name: every line costs the log its time,
// client and request path as well.  One request adds at most 16 KiB of such lines, then one
// line saying the rest is not logged; a flood of such requests adds at most
// 1 MiB a minute, then one line saying further standard error is dropped,
// while the agent's other lines are still written.  The flood takes seconds,
// not a minute; a run that took longer may have begun one more minute.
TEST_F(HostileRequestTest, CgiStandardErrorGrowsTheLogWithinBoundsPerRequestAndPerMinute) {
    installation_->add_page(
        "dots.cgi", "#!/bin/sh\nyes . | head -n 20000 >&2\nprintf 'Content-Type: text/plain\\r\\n\\r\\ndone'\n",
        true);
    // Long, yet short enough that the note saying the rest is not logged
    // fits in a line whole.
    const std::string noisy_request = request("GET /dots.cgi/" + std::string(800, 'q'));
    const size_t longest_line = LOG_LINE_MAX + 2;
    const auto started = std::chrono::steady_clock::now();

    HttpReply one = parse_reply(raw_exchange(port_, noisy_request, GENEROUS_MS));
    EXPECT_EQ(one.status, 200) << one.raw.substr(0, 200);
    EXPECT_EQ(one.body, "done");
    std::string log = installation_->log();
    ASSERT_LE(log.size(), SERVICE_CGI_STDERR_REQUEST_LIMIT + longest_line) << "one request's lines, prefixes counted:\n" << log.substr(0, 3000);
    EXPECT_NE(log.find("the rest of its stderr is not logged"), std::string::npos) << log.substr(0, 3000);

    for (int round = 0; round < 10; ++round) {
        std::vector<std::future<std::string>> flood;
        for (int i = 0; i < 10; ++i) {
            flood.push_back(std::async(std::launch::async,
                                       [&] { return raw_exchange(port_, noisy_request, GENEROUS_MS); }));
        }
        for (auto& answer : flood) EXPECT_EQ(parse_reply(answer.get()).body, "done");
    }
    const auto minutes_begun =
        1 + std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count();
    log = installation_->log();
    const std::string dropped = "further standard error of CGI programs is dropped";
    size_t dropped_lines = 0;
    for (size_t at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1)) ++dropped_lines;
    EXPECT_GE(dropped_lines, 1u) << "a hundred requests' lines exceed a minute's bound";
    EXPECT_LE(dropped_lines, static_cast<size_t>(minutes_begun));
    EXPECT_LE(log.size(), static_cast<size_t>(minutes_begun) * ((1u << 20) + longest_line));
    const size_t last_dropped = log.rfind(dropped);
    if (minutes_begun == 1 && last_dropped != std::string::npos) {
        EXPECT_EQ(log.find('\n', last_dropped), log.size() - 1)
            << "nothing of the programs' standard error after the line saying it is dropped";
    }

    HttpReply bad_status = parse_reply(raw_exchange(port_, request("GET /status.cgi?99999"), GENEROUS_MS));
    EXPECT_EQ(bad_status.status, 502);
    EXPECT_NE(installation_->log().find("sent an invalid status: [99999]", log.size()), std::string::npos)
        << "the agent's other lines are still logged";
}

// CGI programs that never finish their header block, or only after the
// worker's read stops, all at once: each reply is as stated and each program
// ends, and the log does not grow with a program's endless standard error.
TEST_F(HostileRequestTest, MisbehavingCgiProgramsAreBoundedAndEnded) {
    struct Case {
        const char* what;
        const char* program;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"header block larger than 16 KiB, then silence",
         "printf 'X-Filler: '\nhead -c 20000 /dev/zero | tr '\\0' a\nexec sleep 1000\n", 502, ""},
        {"no output at all", "exec sleep 1000\n", 502, ""},
        {"standard error without end, no header block", "yes endless-error-line >&2\n", 502, ""},
        {"header block, then 120 KB on standard error, then the body",
         "printf 'Content-Type: text/plain\\r\\n\\r\\n'\ni=0\nwhile [ $i -lt 2000 ]; do "
         "echo \"late-noise-$i ..................................................\" >&2; i=$((i+1)); done\n"
         "printf 'body after the noise'\n",
         200, "body after the noise"},
        {"header block and body, then silence without end",
         "printf 'Content-Type: text/plain\\r\\n\\r\\nbody then silence'\nexec sleep 1000\n", 200,
         "body then silence"},
    };
    std::vector<std::future<HttpReply>> replies;
    int index = 0;
    for (const Case& c : cases) {
        std::string name = "bad" + std::to_string(index++) + ".cgi";
        installation_->add_page(name, cgi_noting_its_pid(c.program), true);
        replies.push_back(std::async(std::launch::async, [this, name] {
            return parse_reply(raw_exchange(port_, request("GET /" + name), GENEROUS_MS));
        }));
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        HttpReply reply = replies[i].get();
        EXPECT_EQ(reply.status, cases[i].status) << reply.raw.substr(0, 600);
        if (*cases[i].body != '\0') {
            EXPECT_EQ(reply.body, cases[i].body);
        }
    }
    expect_noted_programs_ended();
    EXPECT_LT(installation_->log().size(), 1u << 20) << "the endless standard error was logged whole";
    EXPECT_EQ(http_get(port_, "/a.txt").body, "plain a");
}

}  // namespace
