// Process entry of the agent without a user interface: start the service,
// wait for SIGINT, SIGTERM or SIGHUP, stop the service, exit 0.
//
// The signals are caught with a handler that writes to a pipe instead of
// being blocked and waited for: a blocked signal mask is inherited by every
// CGI program the service starts, which could then no longer be stopped.

#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "core/agent_server.h"

namespace {

int stop_pipe[2];

extern "C" void request_stop(int) {
    const char byte = 0;
    ssize_t ignored = write(stop_pipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace

int main() {
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);

    start_agent_server();

    char byte;
    while (read(stop_pipe[0], &byte, 1) < 0) {
    }
    stop_agent_server();
    return 0;
}
