// Test support: a temporary installation of the agent and a raw HTTP client.
//
// An Installation lays out the agent, its document folder, configuration and
// log folder in a fresh temporary folder (removed again on destruction), at
// the paths cmake/InstallationLayout.cmake defines for every installation
// (bin/<agent>, bin/htdocs/, data/config/rt.xml, log/Durnel.log); an
// AgentProcess runs the copied binary from an unrelated current directory and
// waits until it listens or ends.  Requests are sent as raw bytes over real
// sockets so that tests see exactly what the agent answers.

#ifndef TAVRO_TESTS_INSTALLATION_H
#define TAVRO_TESTS_INSTALLATION_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tavro_test {

// Reads a whole file; "" if it does not exist.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, bool executable = false);
bool path_exists(const std::string& path);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// A socket bound and listening on 127.0.0.1:port for as long as it lives.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// The smallest runtime configuration that sets the agent's listening specification.
std::string config_with_listen_spec(const std::string& spec);

// The agent under test: the one this build made, or the binary named by the
// environment variable TAVRO_TEST_AGENT when that is set (the same agent
// built differently, for example with a sanitizer).
std::string tested_agent_binary();

class Installation {
public:
    // The agent copied in is tested_agent_binary().
    //
    // Lays out the installation under a new folder whose name starts with
    // `name_prefix` (which may hold any characters a file name may).
    explicit Installation(const std::string& name_prefix = "tavro-agent-");
    // The same with another build of the agent, `agent_binary`, started
    // through `launcher` (for example Wine's loader) unless that is empty.
    Installation(const std::string& name_prefix, const std::string& agent_binary, const std::string& launcher);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::string& root() const { return root_; }
    std::string bin_dir() const { return root_ + "/" TAVRO_LAYOUT_BIN_DIR; }
    std::string htdocs() const { return root_ + "/" TAVRO_LAYOUT_DOCUMENT_DIR; }
    std::string config_path() const { return root_ + "/" TAVRO_LAYOUT_CONFIG_FILE; }
    std::string log_path() const { return root_ + "/" TAVRO_LAYOUT_LOG_FILE; }
    // The folder of log_path().
    std::string log_dir() const;
    std::string agent_path() const;
    const std::string& launcher() const { return launcher_; }

    // A file under htdocs; folders on the way are created.
    void add_page(const std::string& relative, const std::string& content, bool executable = false);
    // A file of `size` bytes under htdocs that ends in `ending`; the rest is
    // a hole (zeros that take no disk space).
    void add_sparse_page(const std::string& relative, uint64_t size, const std::string& ending);
    void set_listen_spec(const std::string& spec) { write_file(config_path(), config_with_listen_spec(spec)); }
    std::string log() const { return read_file(log_path()); }

private:
    std::string root_;
    std::string agent_binary_;
    std::string launcher_;
};

// The agent running from an installation.
class AgentProcess {
public:
    // Starts the agent and waits until `port` on `host` accepts connections
    // or the process has ended; with a port of 0 or less it does not wait.
    // The agent gets the session bus at `session_bus` (a D-Bus address), or
    // none at all when it is empty, whatever bus the test itself runs under.
    AgentProcess(const Installation& installation, int port, const std::string& host = "127.0.0.1",
                 const std::string& session_bus = "");
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool running();
    pid_t pid() const { return pid_; }
    // Sends `signal_number` (if still running) and returns the exit code:
    // the code for a normal exit, 128 + signal for a killed process, -1 on a
    // time-out (the process is then killed).
    int stop(int signal_number, int timeout_ms = 10000);
    // Waits for the process to end by itself; same results as stop().
    int wait_exit(int timeout_ms = 10000);

private:
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// Sets the installation's listening specification to a free port on
// 127.0.0.1, stores that port in `port` and starts the agent there.
std::unique_ptr<AgentProcess> start_on_free_port(Installation& installation, int& port);

// Hosts here and below are numeric addresses, IPv4 ("127.0.0.1") or IPv6
// ("::1", without brackets).
// Waits up to `timeout_ms` for a TCP connect to succeed.
bool wait_for_port(const std::string& host, int port, int timeout_ms);
bool port_accepts(const std::string& host, int port);

// Polls `condition` every few milliseconds; true as soon as it holds, false
// once `timeout_ms` has passed without it holding.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// True while `pid` names a process that has not ended (a zombie has ended).
bool process_alive(pid_t pid);

// How often the threads of a process were woken while a window of time
// passed: each thread's voluntary context switches (one per time it went to
// sleep and was woken again), threads started during the window counted
// whole.
struct Wakeups {
    long total = 0;
    std::string per_thread;  // a line "name thread-ID: count" per thread
};
// Counts the wake-ups of `pid`'s threads over the next `window_ms`; the
// window is how long the count runs, not a wait for anything.
Wakeups count_wakeups(pid_t pid, int window_ms);
// Counts the wake-ups of `pid`'s threads in windows of `quiet_ms` until one
// window has none (what the process was doing is over) or `timeout_ms` has
// passed, and returns the last window's count.
Wakeups wait_until_quiet(pid_t pid, int quiet_ms, int timeout_ms);
// Counts the wake-ups of `pid`'s threads in up to `windows` windows of
// `window_ms`, stopping at one without any, and returns the window with the
// fewest: a single late event (a step delayed on a loaded machine) lands in
// one window, whereas anything that wakes the process periodically lands in
// every one.
Wakeups fewest_wakeups(pid_t pid, int window_ms, int windows);

// What a reader that keeps to a pace saw of a reply too large to keep whole.
struct PacedReading {
    std::string head;          // the first bytes, enough for a header block
    std::string tail;          // the last bytes
    uint64_t bytes = 0;        // everything read
    bool peer_closed = false;  // the peer closed or reset the connection
};

// A client connection the test holds open and drives by hand, for clients
// that are slow, silent or never read.  Closed on destruction.
class ClientConnection {
public:
    // Connects to `port` on `host`; connected() tells whether it worked.
    explicit ClientConnection(int port, const std::string& host = "127.0.0.1");
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends all of `bytes`; false if the connection failed.
    bool send_bytes(const std::string& bytes);
    // Reads until `count` bytes have arrived, the peer closed or `timeout_ms`
    // passed without data; returns what arrived.
    std::string receive(size_t count, int timeout_ms = 5000);
    // Reads no faster than `bytes_per_second` on average (catching up after
    // a delay, as a reader that writes to a busy disk would) until the peer
    // closes the connection or `deadline_ms` has passed.
    PacedReading receive_at_pace(uint64_t bytes_per_second, int deadline_ms);
    // Whether the peer has closed or reset the connection, seen without
    // waiting and without reading what arrived before.
    bool peer_closed() const;

private:
    int fd_ = -1;
};

// Sends `request` as is and returns everything read until the server closes
// the connection or `timeout_ms` passes without data.
std::string raw_exchange(int port, const std::string& request, int timeout_ms = 5000,
                         const std::string& host = "127.0.0.1");

struct HttpReply {
    std::string status_line;
    int status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;

    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
    std::string header(const std::string& lower_name) const;
};

HttpReply parse_reply(const std::string& raw);
// A GET with "Connection: close" and any extra header lines ("Name: value\r\n" each).
HttpReply http_get(int port, const std::string& target, const std::string& extra_headers = "");
// A POST of `body` with "Connection: close", sent while the reply is read, as
// a browser does, since a reply may begin before the whole body is sent.
// Reading ends when the server closes the connection or `timeout_ms` passes
// without data.
HttpReply http_post_while_reading(int port, const std::string& target, const std::string& body, int timeout_ms);

// `size` bytes of every value, in an order no pipe or buffer boundary keeps:
// a body that must come back unchanged.
std::string mixed_bytes(size_t size);

}  // namespace tavro_test

#endif
