// Processes are started with fork and exec from "/" as current directory, so
// every test also checks that the agent finds its files through its own
// folder, and without a session bus unless a test gives it one.  Output of
// the agent goes to /dev/null: the log file is what tests read.  The agent
// gets no other descriptor of the test's.

#include "installation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace tavro_test {

// Reads to the end of the stream instead of asking for the size first, so it also works for files
// under /proc, which report a size of 0. A missing file and an empty one give the same result.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content, bool executable) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The mode is set only after the stream is closed; Linux refuses to execute a file that is
    // still open for writing.
    if (executable) chmod(path.c_str(), 0755);
}

bool path_exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling symbolic link counts as existing. An
    // error while looking counts as not existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

// The port in the address is left at 0, which makes the kernel pick a free one; getsockname then
// reads back which. The socket is closed before returning so that the caller's process can bind
// the port, which means that nothing reserves it in between.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// The specification goes into the XML unescaped, so a "<" or "&" in it becomes markup.
std::string config_with_listen_spec(const std::string& spec) {
    return "<?xml version=\"1.0\"?>\n<config>\n  <Field keyId=\"ZelmoAgent\">\n"
           "    <item_property><value>" + spec + "</value></item_property>\n"
           "  </Field>\n</config>\n";
}

std::string tested_agent_binary() {
    const char* chosen = std::getenv("TAVRO_TEST_AGENT");
    // A variable that is set but empty counts as unset.
    return chosen != nullptr && *chosen != '\0' ? chosen : TAVRO_AGENT_BINARY;
}

// A failure to bind or listen does not throw; bound() reports it, and a test that relies on the
// port being taken has to ask.
PortHolder::PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() { close(fd_); }

Installation::Installation(const std::string& name_prefix) : Installation(name_prefix, tested_agent_binary(), "") {}

Installation::Installation(const std::string& name_prefix, const std::string& agent_binary,
                           const std::string& launcher)
    : agent_binary_(agent_binary), launcher_(launcher) {
    // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a
    // writable buffer, and the string then holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / (name_prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // All path methods build on root_, so it must be set before any of them is called.
    root_ = pattern;
    fs::create_directories(htdocs());
    fs::create_directories(fs::path(config_path()).parent_path());
    fs::create_directories(log_dir());
    // The folders have to exist by now, since copy_file creates none. The agent is copied in, not
    // run from its build folder, because it looks for its files relative to its own location.
    fs::copy_file(agent_binary_, agent_path());
    write_file(config_path(), config_with_listen_spec("127.0.0.1:9998"));
}

Installation::~Installation() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string Installation::log_dir() const { return fs::path(log_path()).parent_path().string(); }

std::string Installation::agent_path() const {
    return bin_dir() + "/" + fs::path(agent_binary_).filename().string();
}

void Installation::add_page(const std::string& relative, const std::string& content, bool executable) {
    write_file(htdocs() + "/" + relative, content, executable);
}

// Seeks past the end and writes only the ending, so the file system fills the gap with a hole.
// With a size of 1000 and the ending "END", the write starts at 997 and the file is 1000 bytes
// long. The ending must not be empty, or nothing is written and the length stays 0, and it must
// not be longer than the size.
void Installation::add_sparse_page(const std::string& relative, uint64_t size, const std::string& ending) {
    const std::string path = htdocs() + "/" + relative;
    write_file(path, "");
    // Opening for both input and output keeps the existing content but requires the file to exist,
    // hence the empty file written first.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(size - ending.size()));
    file << ending;
    if (!file) throw std::runtime_error("cannot write " + path);
}

namespace {

// `host` is a numeric address: IPv6 when it holds a colon, IPv4 otherwise.
int connect_to(const std::string& host, int port) {
    sockaddr_storage address{};
    socklen_t length;
    if (host.find(':') != std::string::npos) {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &ipv6.sin6_addr) != 1) return -1;
        length = sizeof ipv6;
    } else {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &ipv4.sin_addr) != 1) return -1;
        length = sizeof ipv4;
    }
    // Close-on-exec keeps this descriptor out of programs that the test starts while the
    // connection is open.
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Follows the shell's convention: an exit with 3 gives 3, and a death by SIGKILL (9) gives 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// This makes a real connection and closes it without sending anything, so the server sees a client
// that leaves at once.
bool port_accepts(const std::string& host, int port) {
    int fd = connect_to(host, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The condition is tested before the clock, so it is tried at least once even with a time-out of
// 0. The steady clock keeps the deadline unaffected by changes to the system time.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool wait_for_port(const std::string& host, int port, int timeout_ms) {
    return wait_until([&] { return port_accepts(host, port); }, timeout_ms);
}

bool process_alive(pid_t pid) {
    // Signal 0 only checks that the process exists; an error other than ESRCH, such as a lack of
    // permission, still means that it does.
    if (kill(pid, 0) != 0) return errno != ESRCH;
    // The state follows the command name, which is in parentheses.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis is searched for because the command name may contain some itself: in
    // "12 (a) b) Z 1" the state is the Z two places after the second ")". If the text cannot be
    // parsed, the process counts as alive.
    size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'Z';
}

namespace {

// Each thread of `pid`, as "name thread-ID", with its voluntary context switches so far.
std::map<std::string, long> voluntary_switches(pid_t pid) {
    std::map<std::string, long> switches;
    // With the error code, a process that ends during the walk stops the loop instead of throwing;
    // what was collected until then is returned.
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && task != end; task.increment(error)) {
        const std::string folder = task->path().string();
        std::string name = read_file(folder + "/comm");
        name = name.substr(0, name.find('\n')) + " " + task->path().filename().string();
        std::ifstream status(folder + "/status");
        for (std::string line; std::getline(status, line);) {
            const std::string field = "voluntary_ctxt_switches:";
            // The field must be at the start of the line, since "nonvoluntary_ctxt_switches:"
            // contains the same text further on.
            if (line.rfind(field, 0) == 0) switches[name] = std::stol(line.substr(field.size()));
        }
    }
    return switches;
}

}  // namespace

Wakeups count_wakeups(pid_t pid, int window_ms) {
    const std::map<std::string, long> before = voluntary_switches(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    Wakeups wakeups;
    // Walks the second snapshot, so a thread that ended during the window is left out. A thread
    // that went from 40 to 43 adds 3, and one that is new with 5 adds all 5. A process that is
    // gone has no threads and gives a total of 0.
    for (const auto& [thread, count] : voluntary_switches(pid)) {
        const auto earlier = before.find(thread);
        const long woken = count - (earlier == before.end() ? 0 : earlier->second);
        wakeups.total += woken;
        wakeups.per_thread += thread + ": " + std::to_string(woken) + "\n";
    }
    return wakeups;
}

Wakeups wait_until_quiet(pid_t pid, int quiet_ms, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Wakeups window = count_wakeups(pid, quiet_ms);
    while (window.total > 0 && std::chrono::steady_clock::now() < deadline) window = count_wakeups(pid, quiet_ms);
    return window;
}

// At least one window is counted, whatever the limit. With three windows of 4, 1 and 2 wake-ups,
// the one with 1 is returned; on a tie the earlier window is kept.
Wakeups fewest_wakeups(pid_t pid, int window_ms, int windows) {
    Wakeups fewest = count_wakeups(pid, window_ms);
    for (int counted = 1; counted < windows && fewest.total > 0; ++counted) {
        Wakeups window = count_wakeups(pid, window_ms);
        if (window.total < fewest.total) fewest = window;
    }
    return fewest;
}

ClientConnection::ClientConnection(int port, const std::string& host) : fd_(connect_to(host, port)) {}

ClientConnection::~ClientConnection() {
    if (fd_ >= 0) close(fd_);
}

bool ClientConnection::send_bytes(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; otherwise SIGPIPE would end the test process.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// The time-out applies to each wait for data, not to the whole call, so a peer that keeps
// trickling bytes can hold it for longer.
std::string ClientConnection::receive(size_t count, int timeout_ms) {
    std::string received;
    char buffer[8192];
    pollfd waiting{fd_, POLLIN, 0};
    while (fd_ >= 0 && received.size() < count && poll(&waiting, 1, timeout_ms) > 0) {
        ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - received.size()), 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

PacedReading ClientConnection::receive_at_pace(uint64_t bytes_per_second, int deadline_ms) {
    constexpr size_t KEPT = 16384;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(deadline_ms);
    PacedReading reading;
    char buffer[65536];
    while (fd_ >= 0 && !reading.peer_closed && Clock::now() < deadline) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The allowance is what the pace permits up to now, less what was read: at 1000 bytes per
        // second, after 2.5 seconds with 2000 bytes read, 500 more may be taken. Time lost to a
        // delay therefore adds to the allowance.
        const double allowed = static_cast<double>(bytes_per_second) * elapsed - static_cast<double>(reading.bytes);
        // Below one byte, the size passed to recv would be cut to 0, and its result of 0 would
        // look like the peer closing.
        if (allowed < 1.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd waiting{fd_, POLLIN, 0};
        // The short wait lets the loop check its deadline again while the peer is silent.
        if (poll(&waiting, 1, 100) <= 0) continue;
        ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, static_cast<size_t>(allowed)), 0);
        if (n <= 0) {
            reading.peer_closed = true;
            break;
        }
        if (reading.head.size() < KEPT) {
            reading.head.append(buffer, std::min(static_cast<size_t>(n), KEPT - reading.head.size()));
        }
        reading.tail.append(buffer, static_cast<size_t>(n));
        // Trimmed after each read, so memory stays bounded however large the reply is.
        if (reading.tail.size() > KEPT) reading.tail.erase(0, reading.tail.size() - KEPT);
        reading.bytes += static_cast<uint64_t>(n);
    }
    return reading;
}

bool ClientConnection::peer_closed() const {
    char byte;
    // Peeking leaves the byte in the queue for a later receive. While there is data to peek at,
    // the answer is false; a would-block error means the connection is open but idle.
    ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The child prepares its directory, environment and descriptors before it becomes the agent, while
// the parent waits. A wait that times out is not reported here; the test finds out through
// running() or its first request.
AgentProcess::AgentProcess(const Installation& installation, int port, const std::string& host,
                           const std::string& session_bus) {
    std::string binary = installation.agent_path();
    std::string launcher = installation.launcher();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (chdir("/") != 0) _exit(126);
        unsetenv("XDG_RUNTIME_DIR");
        if (session_bus.empty()) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);
        }
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // Nothing of the test's own: the agent's descriptors are its own.
        close_range(3, ~0U, 0);
        if (launcher.empty()) {
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        } else {
            execl(launcher.c_str(), launcher.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        }
        // Reached only when exec failed. _exit skips the exit handlers and stream buffers that the
        // child inherited from the test, and the test sees the exit code 127.
        _exit(127);
    }
    if (port <= 0) return;
    // Checking running() as well ends the wait early when the agent refuses to start, instead of
    // using up the ten seconds.
    wait_until([&] { return !running() || port_accepts(host, port); }, 10000);
}

std::unique_ptr<AgentProcess> start_on_free_port(Installation& installation, int& port) {
    port = free_port();
    // The configuration must be written before the process starts, as the agent is to listen on
    // this port from the beginning.
    installation.set_listen_spec("127.0.0.1:" + std::to_string(port));
    return std::make_unique<AgentProcess>(installation, port);
}

AgentProcess::~AgentProcess() {
    if (running()) stop(SIGKILL);
}

bool AgentProcess::running() {
    // After the process was reaped pid_ is -1, which waitpid would take to mean any child of the
    // test.
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        // Reaping yields the status only once, so it is kept here for later calls of stop() and
        // wait_exit().
        exit_code_ = decode_status(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int AgentProcess::stop(int signal_number, int timeout_ms) {
    // The check also protects against calling kill with a pid_ of -1, which would signal every
    // process the user may signal.
    if (running()) kill(pid_, signal_number);
    return wait_exit(timeout_ms);
}

int AgentProcess::wait_exit(int timeout_ms) {
    if (wait_until([&] { return !running(); }, timeout_ms)) return exit_code_;
    kill(pid_, SIGKILL);
    // Waits without a limit, which SIGKILL makes short, so that no zombie is left behind.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

std::string raw_exchange(int port, const std::string& request, int timeout_ms, const std::string& host) {
    int fd = connect_to(host, port);
    if (fd < 0) return "";
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered and stopped
        // reading before the whole request was sent, and that answer is still wanted.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[8192];
    pollfd waiting{fd, POLLIN, 0};
    while (poll(&waiting, 1, timeout_ms) > 0) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string HttpReply::header(const std::string& lower_name) const {
    auto found = headers.find(lower_name);
    return found == headers.end() ? "" : found->second;
}

HttpReply parse_reply(const std::string& raw) {
    HttpReply reply;
    reply.raw = raw;
    // Without a blank line the whole text is treated as the head and the body stays empty.
    size_t head_end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, head_end);
    reply.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reply.status_line = line;
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least that hold
    // all three digits. A shorter line leaves the status at 0.
    if (line.size() >= 12) reply.status = std::atoi(line.c_str() + 9);
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t value_start = line.find_first_not_of(' ', colon + 1);
        // Repeated headers are all kept, and a header without a value is stored as an empty
        // string.
        reply.headers.emplace(name, value_start == std::string::npos ? "" : line.substr(value_start));
    }
    return reply;
}

HttpReply http_get(int port, const std::string& target, const std::string& extra_headers) {
    // The last line end closes the header block, so each extra header must bring its own.
    return parse_reply(raw_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers + "\r\n"));
}

HttpReply http_post_while_reading(int port, const std::string& target, const std::string& body, int timeout_ms) {
    ClientConnection client(port);
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The async policy is required: by default the sending might be deferred until wait(), after
    // the reading had already given up. The task refers to local variables, so it must finish
    // before the function returns.
    auto sending = std::async(std::launch::async, [&] { client.send_bytes(head + body); });
    std::string raw = client.receive(SIZE_MAX, timeout_ms);
    sending.wait();
    return parse_reply(raw);
}

std::string mixed_bytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        // A linear congruential generator with a fixed seed, so each run gives the same bytes. The
        // top byte is taken because the low bits repeat after short periods; the first state is
        // 3554416254, which gives the byte 211.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace tavro_test
