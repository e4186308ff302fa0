// Test support: a D-Bus session bus of the test's own, so that notification
// area tests never touch the machine's bus.  The daemon inherits the test's
// environment, and so do the services it starts on demand.

#ifndef TAVRO_TESTS_SESSION_BUS_H
#define TAVRO_TESTS_SESSION_BUS_H

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <string>

namespace tavro_test {

// A dbus-daemon --session, started by the constructor (which throws if it
// does not come up) and ended by the destructor, with the services it
// started on demand that are still running.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // The address clients connect to (DBUS_SESSION_BUS_ADDRESS syntax).
    const std::string& address() const { return address_; }

    // A new client connection to this bus, started; nullptr when it cannot
    // be made.  The caller owns it (sd_bus_flush_close_unref).
    sd_bus* connect() const;

private:
    pid_t pid_ = -1;
    std::string address_;
};

// True while a connection owns bus name `name` on `client`'s bus; false when
// it does not, or when the bus could not be asked.
bool name_has_owner(sd_bus* client, const char* name);

}  // namespace tavro_test

#endif
