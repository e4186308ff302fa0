// Fuzz target over the request path: any bytes as one client's whole
// request, sent over a loopback connection to the service that the agent's
// own start-up runs inside this process.  Built with libFuzzer by
// `make fuzz-http`, and replayed over the seed corpus by an ordinary test;
// both run under AddressSanitizer and UndefinedBehaviorSanitizer, so a memory
// fault or undefined behaviour on any of the service's threads, a hang or a
// crash fails them.
//
// start_agent_server finds its document folder and configuration relative to
// this executable, where the build lays out a small site as every
// installation is laid out; its configuration asks
// for port 0, so the system picks a free port and parallel runs never
// collide.  The port is then read back from the one listening socket the
// process holds.  The client sends the input, closes its sending side and
// reads until the service closes the connection: every request ends there,
// because the service runs without keep-alive.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/agent_server.h"

namespace {

// Far beyond what any request to the small site takes, even under the
// sanitizers on a loaded machine; a connection still open then is a hang.
// (When fuzzing, libFuzzer's shorter -timeout reports it first.)
constexpr int REPLY_LIMIT_MS = 60000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "http_request_fuzz: %s (errno %d: %s)\n", what, errno, std::strerror(errno));
    std::abort();
}

// The port of the one listening TCP socket on 127.0.0.1 this process holds.
int listening_port() {
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) fail("cannot list /proc/self/fd");
    int port = -1;
    while (const dirent* entry = readdir(descriptors)) {
        int fd = std::atoi(entry->d_name);
        int accepting = 0;
        socklen_t option_length = sizeof accepting;
        sockaddr_in address{};
        socklen_t address_length = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &option_length) == 0 && accepting != 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
            address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            if (port != -1) fail("more than one listening socket");
            port = ntohs(address.sin_port);
        }
    }
    closedir(descriptors);
    if (port <= 0) fail("the service listens on no loopback port");
    return port;
}

int start_service() {
    start_agent_server();
    // Requests still in flight when the process ends would otherwise race
    // the library's teardown with the exit's.
    std::atexit(stop_agent_server);
    return listening_port();
}

// Sends `size` bytes of `data` and reads the reply until the service closes
// the connection.  Sending and reading interleave, so that a service
// answering before it has read the whole request never deadlocks the two.
void exchange(int port, const uint8_t* data, size_t size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // libFuzzer's timer signal may interrupt the call; the connection
        // then goes on being set up, and is waited for here.
        if (errno != EINTR) fail("connect");
        pollfd connecting{fd, POLLOUT, 0};
        while (poll(&connecting, 1, REPLY_LIMIT_MS) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) fail("connect");
    }

    size_t sent = 0;
    bool sending = true;
    if (size == 0) {
        shutdown(fd, SHUT_WR);
        sending = false;
    }
    char reply[16384];
    for (;;) {
        pollfd waiting{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        int ready = poll(&waiting, 1, REPLY_LIMIT_MS);
        if (ready == 0) {
            std::fprintf(stderr, "http_request_fuzz: the connection is still open after %d ms\n", REPLY_LIMIT_MS);
            std::abort();
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (sending && (waiting.revents & POLLOUT) != 0) {
            ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            // A service that stopped reading may reset the connection; its reply still counts.
            if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
            if (sent == size) {
                shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int port = start_service();
    exchange(port, data, size);
    return 0;
}
