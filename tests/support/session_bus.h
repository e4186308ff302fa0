// Test support: a D-Bus session bus of the test's own, so that notification
// area tests never touch the machine's bus.  The daemon inherits the test's
// environment, and so do the services it starts on demand.

#ifndef TAVRO_TESTS_SESSION_BUS_H
#define TAVRO_TESTS_SESSION_BUS_H

#include <sys/types.h>

#include <string>

namespace tavro_test {

// A dbus-daemon --session, started by the constructor (which throws if it
// does not come up) and ended by the destructor.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // The address clients connect to (DBUS_SESSION_BUS_ADDRESS syntax).
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace tavro_test

#endif
