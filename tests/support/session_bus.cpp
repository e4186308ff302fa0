// The daemon prints its address on a pipe once it listens, so reading that
// line is the whole wait for it to be ready.  It ends with the test's process
// even when that crashes.  It runs in a process group of its own, which the
// services it starts on demand share, so that ending the group ends those
// too: one that outlived the bus would hold the test's output, which it
// inherits, and CTest waits for that to close (Plasma's KSplash service waits
// a minute for a name that never comes).

#include "session_bus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tavro_test {

PrivateSessionBus::PrivateSessionBus() {
    int address_pipe[2];
    if (pipe(address_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(address_pipe[0]);
        std::string print_address = "--print-address=" + std::to_string(address_pipe[1]);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", print_address.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid_, pid_);
    close(address_pipe[1]);
    char buffer[512];
    ssize_t length;
    while ((length = read(address_pipe[0], buffer, sizeof buffer)) > 0) {
        address_.append(buffer, static_cast<size_t>(length));
        if (address_.find('\n') != std::string::npos) break;
    }
    close(address_pipe[0]);
    address_ = address_.substr(0, address_.find('\n'));
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

PrivateSessionBus::~PrivateSessionBus() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

sd_bus* PrivateSessionBus::connect() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

bool name_has_owner(sd_bus* client, const char* name) {
    int owned = 0;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name) >= 0) {
        sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    return owned != 0;
}

}  // namespace tavro_test
