// The backend's loop: run_until_quit sleeps in poll() on two descriptors, the
// pipe the signal handler writes to and the session bus connection (once
// show_icon has opened one), and hands what arrives on them to the shell's
// events and to sd-bus.  A signal handler may do next to nothing, so it only
// writes a byte; the loop reads it and reports the end of the session.  The
// pipe and the bus connection are both close-on-exec, so CGI programs never
// inherit them.

#include "tray/linux/status_notifier_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "tray/linux/status_notifier.h"

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const int saved_errno = errno;
    const char byte = 1;
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

bool open_backend(const TrayEvents* events) {
    notifier().events = events;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    return true;
}

// True when a stop signal has come since the last call.
bool take_stop_signals() {
    char bytes[16];
    bool signalled = false;
    while (read(signal_pipe[0], bytes, sizeof bytes) > 0) signalled = true;
    return signalled;
}

void run_until_quit() {
    Notifier& state = notifier();
    while (!state.quitting) {
        pollfd waiting[2] = {{signal_pipe[0], POLLIN, 0}, {-1, 0, 0}};
        int timeout_ms = -1;
        waiting[1].fd = bus_fd(&waiting[1].events, &timeout_ms);
        poll(waiting, waiting[1].fd >= 0 ? 2 : 1, timeout_ms);
        if (take_stop_signals()) state.events->end_of_session();
        process_bus();
    }
}

void quit() { notifier().quitting = true; }

const TrayBackend STATUS_NOTIFIER_TRAY_BACKEND = {open_backend, publish_menu_lines, show_item,
                                                  run_until_quit, quit,             remove_item};

}  // namespace

const TrayBackend& status_notifier_tray_backend() { return STATUS_NOTIFIER_TRAY_BACKEND; }
