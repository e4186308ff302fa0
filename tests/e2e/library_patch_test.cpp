// Patches to the HTTP and XML libraries whose effect no other test sees: a
// cut text that no longer reaches the log, the standard stream objects left
// out of the binary, files opened close-on-exec, and the throughput patches,
// whose replies are byte for byte what they were and which change only the
// system calls behind them.  For those the agent runs under strace, one file
// of calls per thread, and a test reads the calls of the worker thread that
// answered one request, or the opens of all its threads.  The
// bounds lie far from both the patched and the unpatched counts; nothing
// here measures time.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installation.h"

namespace fs = std::filesystem;
using namespace tavro_test;

namespace {

// Far beyond anything these requests need: only a hang takes this long.
constexpr int HANG_TIMEOUT_MS = 30000;

// Modification times of the files a listing shows.
constexpr time_t LISTED_DATE = 981173106;        // 2001-02-03 04:05:06 UTC
constexpr time_t LISTED_LATER_DATE = 1262401980;  // 2010-01-02 03:13:00 UTC

// The system calls one worker thread made for one request, as strace wrote
// them ("name(arguments) = result"), from reading the request to shutting
// its connection down.
struct RequestCalls {
    int fd = -1;  // the connection's socket
    std::vector<std::string> lines;

    // Calls of `name` whose first argument is the connection's socket.
    int on_socket(const std::string& name) const { return count_starting(name + "(" + std::to_string(fd) + ","); }
    // Writes of any kind to the connection's socket, sendfile aside.
    int socket_writes() const {
        return on_socket("sendto") + on_socket("write") + on_socket("writev") + on_socket("sendmsg");
    }
    int count_starting(const std::string& prefix) const {
        int count = 0;
        for (const std::string& line : lines) count += line.rfind(prefix, 0) == 0;
        return count;
    }
    int count_mentioning(const std::string& text) const {
        int count = 0;
        for (const std::string& line : lines) count += line.find(text) != std::string::npos;
        return count;
    }
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The agent started under strace from a launcher script, which has strace
// start a shell that writes its process ID and then becomes the agent.
// strace blocks the signals that would end it and exits with the agent's
// exit code once the agent has ended, so the agent is stopped directly.
class TracedAgent {
public:
    explicit TracedAgent(const std::string& launcher_folder)
        : installation_("tavro-agent-", tested_agent_binary(), launcher_folder + "/traced") {
        write_file(launcher_folder + "/traced",
                   "#!/bin/sh\nroot=$(dirname \"$(dirname \"$1\")\")\n"
                   "exec strace -ff -qq -s 64 -o \"$root/trace\" -- "
                   "/bin/sh -c 'echo $$ > \"$1\" && exec \"$0\"' \"$1\" \"$root/agent.pid\"\n",
                   true);
    }
    ~TracedAgent() {
        if (agent_pid_ > 0 && process_alive(agent_pid_)) kill(agent_pid_, SIGKILL);
    }

    Installation& installation() { return installation_; }
    int port() const { return port_; }
    pid_t pid() const { return agent_pid_; }

    // Starts the agent; false if it does not come up.
    bool start() {
        strace_ = start_on_free_port(installation_, port_);
        if (!strace_->running()) return false;
        agent_pid_ = std::atoi(read_file(installation_.root() + "/agent.pid").c_str());
        return agent_pid_ > 0;
    }

    // Stops the agent and returns its exit code; the traces are complete then.
    int stop() {
        kill(agent_pid_, SIGTERM);
        return strace_->wait_exit(HANG_TIMEOUT_MS);
    }

    // The whole trace of each thread.
    std::vector<std::string> thread_traces() const {
        std::vector<std::string> traces;
        for (const auto& entry : fs::directory_iterator(installation_.root())) {
            if (entry.path().filename().string().rfind("trace.", 0) == 0) {
                traces.push_back(read_file(entry.path().string()));
            }
        }
        return traces;
    }

    // The trace of each of `threads`, from the agent's start on (the
    // launching shell's calls before it became the agent left out).
    std::vector<std::string> agent_traces(const std::vector<pid_t>& threads) const {
        std::vector<std::string> traces;
        for (pid_t thread : threads) {
            std::string trace = read_file(installation_.root() + "/trace." + std::to_string(thread));
            const size_t exec = trace.rfind("execve(");
            traces.push_back(exec == std::string::npos ? trace : trace.substr(trace.find('\n', exec) + 1));
        }
        return traces;
    }

    // The calls that answered the request starting with `request_line`
    // ("GET /x"); fd stays -1 when no thread read such a request.
    RequestCalls calls_answering(const std::string& request_line) const {
        const std::string read_request = "\"" + request_line + " HTTP/1.1\\r\\n";
        RequestCalls found;
        for (const std::string& trace : thread_traces()) {
            std::vector<std::string> lines = split_lines(trace);
            for (size_t i = 0; i < lines.size() && found.fd < 0; ++i) {
                if (lines[i].rfind("recvfrom(", 0) != 0 || lines[i].find(read_request) == std::string::npos) {
                    continue;
                }
                found.fd = std::atoi(lines[i].c_str() + std::strlen("recvfrom("));
                const std::string shutdown = "shutdown(" + std::to_string(found.fd) + ",";
                for (size_t j = i; j < lines.size() && lines[j].rfind(shutdown, 0) != 0; ++j) {
                    found.lines.push_back(lines[j]);
                }
            }
        }
        return found;
    }

private:
    Installation installation_;
    std::unique_ptr<AgentProcess> strace_;
    pid_t agent_pid_ = -1;
    int port_ = 0;
};

class LibraryPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With TZ unset glibc looks at /etc/localtime again for every
        // localtime(), as listings did for each row.
        unsetenv("TZ");
        tzset();
        launcher_folder_ = (fs::temp_directory_path() / "tavro-launcher-XXXXXX").string();
        ASSERT_NE(mkdtemp(launcher_folder_.data()), nullptr);
    }
    void TearDown() override { fs::remove_all(launcher_folder_); }

    std::string launcher_folder_;
};

std::string request(const std::string& request_line) {
    return request_line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

TEST_F(LibraryPatchTest, ReplyHeadAndSmallFileGoOutInOneWrite) {
    struct Case {
        const char* what;
        std::string request_line;
        size_t file_size;
        int socket_writes;
        int sendfiles;
    };
    const Case cases[] = {
        {"HEAD of a small file", "HEAD /head.txt", 1000, 1, 0},
        {"GET of a one-byte file", "GET /one.txt", 1, 1, 0},
        {"GET of a small file", "GET /small.txt", 1000, 1, 0},
        {"GET of a file as large as may join its headers", "GET /limit.txt", 4096, 1, 0},
        {"GET of a file just too large to join its headers", "GET /over.txt", 4097, 1, 1},
    };
    TracedAgent agent(launcher_folder_);
    for (const Case& c : cases) {
        agent.installation().add_page(c.request_line.substr(c.request_line.find('/') + 1),
                                      std::string(c.file_size, 'x'));
    }
    ASSERT_TRUE(agent.start());
    std::vector<HttpReply> replies;
    for (const Case& c : cases) replies.push_back(parse_reply(raw_exchange(agent.port(), request(c.request_line))));
    ASSERT_EQ(agent.stop(), 0);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(replies[i].status, 200) << replies[i].raw.substr(0, 300);
        EXPECT_EQ(replies[i].header("content-length"), std::to_string(c.file_size));
        EXPECT_EQ(replies[i].body, c.request_line.rfind("HEAD", 0) == 0 ? "" : std::string(c.file_size, 'x'));
        RequestCalls calls = agent.calls_answering(c.request_line);
        ASSERT_GE(calls.fd, 0) << "no thread read the request";
        EXPECT_EQ(calls.socket_writes(), c.socket_writes);
        EXPECT_EQ(calls.on_socket("sendfile"), c.sendfiles);
    }
}

// The server's end of a connection to the agent's port, as the kernel lists
// it in /proc/net/tcp: whether it is established with its keep-alive timer
// armed (timer 02), the state TCP keep-alive leaves an idle connection in.
bool established_with_keep_alive(int port) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, local_port) == 0 && state == "01" &&
            timer.rfind("02:", 0) == 0) {
            return true;
        }
    }
    return false;
}

// What an accepted connection costs before its request is read: accept4
// sets close-on-exec and non-blocking at once, the local address comes from
// the listening socket (bound to one address), keep-alive is inherited from
// it, and the request, there already, is read without a poll first.  The
// connection still has keep-alive, and a CGI program still learns the
// server's port.
TEST_F(LibraryPatchTest, AcceptedSocketsAreReadAtOnceWithNothingToSet) {
    TracedAgent agent(launcher_folder_);
    agent.installation().add_page("page.txt", "page");
    agent.installation().add_page(
        "where.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nport %s' \"$SERVER_PORT\"\n", true);
    ASSERT_TRUE(agent.start());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(parse_reply(raw_exchange(agent.port(), request("GET /page.txt?" + std::to_string(i)))).status,
                  200);
    }
    EXPECT_EQ(parse_reply(raw_exchange(agent.port(), request("GET /where.cgi"))).body,
              "port " + std::to_string(agent.port()));
    {
        ClientConnection idle(agent.port());
        ASSERT_TRUE(idle.send_bytes("GET /page.txt HTTP/1.1\r\n"));
        EXPECT_TRUE(wait_until([&] { return established_with_keep_alive(agent.port()); }, HANG_TIMEOUT_MS))
            << "no connection to the agent has TCP keep-alive";
    }
    ASSERT_EQ(agent.stop(), 0);

    int accepted = 0;
    for (const std::string& trace : agent.thread_traces()) {
        RequestCalls thread;
        thread.lines = split_lines(trace);
        const int accept_calls = thread.count_starting("accept");
        EXPECT_EQ(thread.count_starting("accept4("), accept_calls);
        EXPECT_EQ(thread.count_mentioning("SOCK_CLOEXEC|SOCK_NONBLOCK"), accept_calls);
        for (size_t i = 0; i < thread.lines.size(); ++i) {
            const std::string& line = thread.lines[i];
            if (line.rfind("accept4(", 0) != 0 || line.find(" = -1 ") != std::string::npos) continue;
            ++accepted;
            const std::string fd = line.substr(line.rfind(" = ") + 3);
            bool read = false;
            for (size_t j = i + 1; j < thread.lines.size() && thread.lines[j].rfind("shutdown(" + fd + ",", 0) != 0;
                 ++j) {
                const std::string& call = thread.lines[j];
                for (const char* name : {"fcntl(", "getsockname(", "setsockopt("}) {
                    EXPECT_NE(call.rfind(name + fd + ",", 0), 0u) << call;
                }
                if (!read && call.find("(" + fd + ",") != std::string::npos) {
                    EXPECT_EQ(call.rfind("recvfrom(" + fd + ",", 0), 0u) << "first call on the connection: " << call;
                    read = true;
                }
            }
        }
    }
    EXPECT_GE(accepted, 4);
    // The worker, up to the end of the connection.
    for (int i = 0; i < 3; ++i) {
        RequestCalls calls = agent.calls_answering("GET /page.txt?" + std::to_string(i));
        ASSERT_GE(calls.fd, 0) << "no thread read request " << i;
        EXPECT_EQ(calls.on_socket("fcntl"), 0);
    }
}

// No thread hands a connection to another: the worker that answers a
// request accepted its connection itself, so a connection wakes one thread,
// not an accepting thread and then a worker.
TEST_F(LibraryPatchTest, EachConnectionIsAnsweredByTheThreadThatAcceptedIt) {
    TracedAgent agent(launcher_folder_);
    agent.installation().add_page("page.txt", "page");
    ASSERT_TRUE(agent.start());
    const int requests = 5;
    for (int i = 0; i < requests; ++i) {
        EXPECT_EQ(parse_reply(raw_exchange(agent.port(), request("GET /page.txt?" + std::to_string(i)))).status,
                  200);
    }
    ASSERT_EQ(agent.stop(), 0);

    int answered = 0;
    for (const std::string& trace : agent.thread_traces()) {
        std::vector<std::string> lines = split_lines(trace);
        std::string accepted_fd;  // the socket this thread accepted last
        for (const std::string& line : lines) {
            if (line.rfind("accept4(", 0) == 0 && line.find(" = -1 ") == std::string::npos) {
                accepted_fd = line.substr(line.rfind(" = ") + 3);
            }
            if (line.rfind("recvfrom(", 0) != 0 || line.find("\"GET /page.txt?") == std::string::npos) continue;
            ++answered;
            const std::string fd = std::to_string(std::atoi(line.c_str() + std::strlen("recvfrom(")));
            EXPECT_EQ(accepted_fd, fd) << "the thread that read a request did not accept its connection: " << line;
        }
    }
    EXPECT_EQ(answered, requests);
}

TEST_F(LibraryPatchTest, LargeFileStaysOnSendfileWhenTheSocketIsFull) {
    TracedAgent agent(launcher_folder_);
    // Far more than the socket buffers hold; sparse, so it costs no disk.
    const off_t size = 32 << 20;
    agent.installation().add_page("large.bin", "");
    ASSERT_EQ(truncate((agent.installation().htdocs() + "/large.bin").c_str(), size), 0);
    ASSERT_TRUE(agent.start());

    // The client reads nothing until sendfile has found the socket full.
    ClientConnection client(agent.port());
    ASSERT_TRUE(client.send_bytes(request("GET /large.bin")));
    auto socket_was_full = [&] {
        for (const std::string& trace : agent.thread_traces()) {
            for (const std::string& line : split_lines(trace)) {
                if (line.find("sendfile") != std::string::npos && line.find("EAGAIN") != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_TRUE(wait_until(socket_was_full, HANG_TIMEOUT_MS));
    HttpReply reply = parse_reply(client.receive(static_cast<size_t>(size) + 4096, HANG_TIMEOUT_MS));
    ASSERT_EQ(agent.stop(), 0);

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), static_cast<size_t>(size));
    RequestCalls calls = agent.calls_answering("GET /large.bin");
    ASSERT_GE(calls.fd, 0) << "no thread read the request";
    EXPECT_GE(calls.on_socket("sendfile"), 2);
    // A copy through an 8 KiB buffer would take thousands of reads.
    EXPECT_LT(calls.count_starting("read("), 100);
    EXPECT_LT(calls.socket_writes(), 100);
}

// The page as the library has always written it, row for row: names that
// need escaping and percent-encoding, a folder, each size format, hidden
// password files, and many plain rows (written in batches).
TEST_F(LibraryPatchTest, ListingRowsAreUnchangedAndWrittenInBatches) {
    TracedAgent agent(launcher_folder_);
    Installation& site = agent.installation();
    site.add_page("first.txt", "first");
    // The date as the library has always written it: local time, C locale.
    auto date_of = [](time_t when) {
        std::tm local{};
        localtime_r(&when, &local);
        char date[64];
        std::strftime(date, sizeof date, "%d-%b-%Y %H:%M", &local);
        return std::string(date);
    };
    auto row = [&](const std::string& href, const std::string& text, const std::string& size,
                   time_t when = LISTED_DATE) {
        return "<tr><td><a href=\"" + href + "\">" + text + "</a></td><td>&nbsp;" + date_of(when) +
               "</td><td>&nbsp;&nbsp;" + size + "</td></tr>\n";
    };
    struct Entry {
        std::string name;
        size_t size;
        std::string row;  // empty: hidden
        time_t modified = LISTED_DATE;
    };
    std::vector<Entry> entries = {
        {"a&b<c>.txt", 5, row("a%26b%3cc%3e.txt", "a&amp;b&lt;c&gt;.txt", "5")},
        {"r\xc3\xa9sum\xc3\xa9 1.txt", 1023, row("r%c3%a9sum%c3%a9%201.txt", "r\xc3\xa9sum\xc3\xa9 1.txt", "1023")},
        {"size-1024.bin", 1024, row("size-1024.bin", "size-1024.bin", "1.0k")},
        {"size-1536.bin", 1536, row("size-1536.bin", "size-1536.bin", "1.5k")},
        {"size-3m.bin", 3 << 20, row("size-3m.bin", "size-3m.bin", "3.0M")},
        // Between rows of one date, a row of another.
        {"later.txt", 2, row("later.txt", "later.txt", "2", LISTED_LATER_DATE), LISTED_LATER_DATE},
        {"x.htpasswd", 1, ""},
        {"y.HtPasswd", 1, ""},  // file patterns ignore case
        {"old.htpasswd.bak", 1, ""},
    };
    const int files = 300;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%03d.txt", i);
        entries.push_back({name, static_cast<size_t>(i), row(name, name, std::to_string(i))});
    }
    site.add_page("many/sub folder/inner.txt", "inner");
    for (const Entry& entry : entries) site.add_page("many/" + entry.name, std::string(entry.size, 'f'));
    const timeval times[2] = {{LISTED_DATE, 0}, {LISTED_DATE, 0}};
    ASSERT_EQ(utimes((site.htdocs() + "/many/sub folder").c_str(), times), 0);
    for (const Entry& entry : entries) {
        const timeval entry_times[2] = {{entry.modified, 0}, {entry.modified, 0}};
        ASSERT_EQ(utimes((site.htdocs() + "/many/" + entry.name).c_str(), entry_times), 0);
    }
    // Folders first, then names in byte order.
    std::vector<std::string> rows = {
        "<html><head><title>Index of /many/</title><style>th {text-align: left;}</style></head>"
        "<body><h1>Index of /many/</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?nd\">Name</a></th>"
        "<th><a href=\"?dd\">Modified</a></th><th><a href=\"?sd\">Size</a></th></tr>"
        "<tr><td colspan=\"3\"><hr></td></tr>",
        "<tr><td><a href=\"..\">Parent directory</a></td><td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n",
        row("sub%20folder/", "sub folder/", "[DIRECTORY]")};
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& entry : entries) {
        if (!entry.row.empty()) rows.push_back(entry.row);
    }
    rows.push_back("</table></pre></body></html>");

    ASSERT_TRUE(agent.start());
    // The first date any thread formats sets up the process's time zone once.
    EXPECT_EQ(http_get(agent.port(), "/first.txt").status, 200);
    HttpReply listing = parse_reply(raw_exchange(agent.port(), request("GET /many/")));
    ASSERT_EQ(agent.stop(), 0);

    EXPECT_EQ(listing.status, 200);
    size_t at = 0;
    for (const std::string& expected : rows) {
        ASSERT_EQ(listing.body.substr(at, expected.size()), expected) << "at byte " << at;
        at += expected.size();
    }
    EXPECT_EQ(at, listing.body.size());
    RequestCalls calls = agent.calls_answering("GET /many/");
    ASSERT_GE(calls.fd, 0) << "no thread read the request";
    // The page (some 36 KB) fits one batch: the headers, then the page.
    EXPECT_LE(calls.socket_writes(), 2) << "the page is not sent in one batch";
    EXPECT_EQ(calls.count_mentioning("/etc/localtime"), 0);
}

// The agent's threads now, while it runs.
std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> threads;
    std::error_code error;
    for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end; !error && task != end;
         task.increment(error)) {
        threads.push_back(std::atoi(task->path().filename().c_str()));
    }
    return threads;
}

// A CGI program that one worker starts while another has a file open
// inherits that file unless it was opened close-on-exec, and an fcntl after
// the open leaves a window, one no test can hit at will.  So the opens
// themselves are read: every file the agent's threads open while serving,
// a page, a listing, a password file (a protected page asked for without
// credentials) and an included file among them, is opened close-on-exec by
// the open itself, whatever call made it.
TEST_F(LibraryPatchTest, EveryFileTheAgentOpensIsOpenedCloseOnExec) {
    TracedAgent agent(launcher_folder_);
    Installation& site = agent.installation();
    site.add_page("page.txt", "page");
    site.add_page("listed/entry.txt", "entry");
    site.add_page("private/secret.txt", "secret");
    site.add_page("private/.htpasswd", "alice:mydomain.com:0123456789abcdef0123456789abcdef\n");
    site.add_page("including.shtml", "before <!--#include virtual=\"part.txt\" --> after");
    site.add_page("part.txt", "part");
    struct Case {
        const char* target;
        int status;
        const char* opened;  // a file or folder the reply needs opened, under the document folder
    };
    const Case cases[] = {
        {"/page.txt", 200, "page.txt"},
        {"/listed/", 200, "listed"},
        {"/private/secret.txt", 401, "private/.htpasswd"},
        {"/including.shtml", 200, "part.txt"},
    };
    ASSERT_TRUE(agent.start());
    for (const Case& c : cases) EXPECT_EQ(http_get(agent.port(), c.target).status, c.status) << c.target;
    const std::vector<pid_t> threads = threads_of(agent.pid());
    ASSERT_EQ(agent.stop(), 0);

    std::vector<std::string> opens;
    for (const std::string& trace : agent.agent_traces(threads)) {
        for (const std::string& line : split_lines(trace)) {
            for (const char* call : {"open(", "openat(", "openat2(", "creat("}) {
                if (line.rfind(call, 0) == 0) opens.push_back(line);
            }
        }
    }
    // The agent names the document folder by its own path, not the test's.
    const std::string folder = fs::path(site.htdocs()).filename().string();
    for (const Case& c : cases) {
        const std::string path = "/" + folder + "/" + c.opened + "\"";
        EXPECT_TRUE(std::any_of(opens.begin(), opens.end(),
                                [&](const std::string& line) { return line.find(path) != std::string::npos; }))
            << path << " was never opened";
    }
    for (const std::string& line : opens) {
        EXPECT_TRUE(line.find("O_CLOEXEC") != std::string::npos) << "opened without close-on-exec: " << line;
    }
}

TEST_F(LibraryPatchTest, OverlongPathWritesNothingToTheLog) {
    Installation site;
    site.add_page("index.html", "root index");
    int port = 0;
    std::unique_ptr<AgentProcess> agent = start_on_free_port(site, port);
    ASSERT_TRUE(agent->running());
    // Longer than any path the library forms (PATH_MAX), shorter than the
    // largest request head.
    EXPECT_EQ(http_get(port, "/" + std::string(5000, 'a')).status / 100, 4);
    EXPECT_EQ(http_get(port, "/").body, "root index");
    EXPECT_EQ(agent->stop(SIGTERM), 0);
    EXPECT_EQ(site.log(), "");
}

TEST_F(LibraryPatchTest, AgentHasNoStandardStreamObjects) {
    const std::string binary = read_file(tested_agent_binary());
    // The symbol table is there: a function of the library shows in it.
    ASSERT_NE(binary.find("mg_stop_gracefully"), std::string::npos) << "the agent has no symbol table";
    // <iostream> gives every file that includes it a std::ios_base::Init.
    EXPECT_EQ(binary.find("_ZNSt8ios_base4InitC1Ev"), std::string::npos);
}

}  // namespace
