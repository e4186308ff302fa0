// Which listening specifications count as loopback-only, and which Host
// header values name the machine through loopback.  The refusal itself is
// checked end to end in the hostile-request table.

#include "core/loopback_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(LoopbackGuardTest, ListeningSpecificationIsLoopbackOnlyWhenEveryEntryIs) {
    struct Case {
        const char* spec;
        bool loopback_only;
    };
    const Case cases[] = {
        {"127.0.0.1:9998", true},
        {"127.1.2.3:80", true},
        {"localhost:9998", true},
        {"LocalHost:9998", true},
        {"[::1]:9998", true},
        {"127.0.0.1:9998s", true},
        {"127.0.0.1:9998,127.0.0.1:9999r", true},
        {"127.0.0.1:9998,[::1]:9998", true},
        {" 127.0.0.1:9998 , localhost:9999\t", true},
        {"127.0.0.1:9998,,", true},
        {"9998", false},
        {"+9998", false},
        {"0.0.0.0:9998", false},
        {"192.168.1.5:9998", false},
        {"127.0.0.1:9998,9999", false},
        {"9999,127.0.0.1:9998", false},
        {"myhost:9998", false},
        {"localhost.example:9998", false},
        // CivetWeb reads "127.1:9998" as port 127 on every address.
        {"127.1:9998", false},
        {"127.0.0.256:9998", false},
        {"127.0.0.1.5:9998", false},
        {"[::]:9998", false},
        {"[::ffff:127.0.0.1]:9998", false},
        {"", false},
        {" , ", false},
    };
    for (const Case& c : cases) {
        // The quotes make blanks, tabs and the empty specification visible in a failure message.
        EXPECT_EQ(listens_on_loopback_only(c.spec), c.loopback_only) << '"' << c.spec << '"';
    }
}

// The port may be absent or empty and one final dot is accepted, but starting with "localhost" or
// "127." is not enough: "127.evil.example" is an ordinary name that DNS may point at any machine.
TEST(LoopbackGuardTest, HostIsLoopbackOnlyForLoopbackNamesAndAddresses) {
    struct Case {
        const char* host;
        bool loopback;
    };
    // An IPv4 address needs exactly four decimal parts of at most three digits, none above 255, so
    // "127.1", "127.0.0.0001" and "0x7f.0.0.1" are all refused. The IPv6 address needs its
    // brackets.
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"localhost:9998", true},
        {"localhost.", true},
        {"localhost.:9998", true},
        {"127.0.0.1", true},
        {"127.0.0.1:9998", true},
        {"127.255.0.1:1", true},
        {"127.0.0.1.", true},
        {"127.0.0.1:", true},
        {"[::1]", true},
        {"[::1]:9998", true},
        {" localhost:9998\t ", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:9998", false},
        {"localhost.evil.example", false},
        {"localhost..", false},
        {"localhost.localdomain", false},
        {"127.0.0.1.evil.example", false},
        {"127.evil.example", false},
        {"128.0.0.1", false},
        {"127.0.0", false},
        {"127.0.0.1.1", false},
        {"127.0.0.300", false},
        {"127.0.0.0001", false},
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"127.0.0.1:99x", false},
        {"127.0.0.1:9998:1", false},
        {"127.0.0.1@evil.example", false},
        {"localhost evil.example", false},
        {"[::1].evil.example", false},
        {"[::2]", false},
        {"[::ffff:127.0.0.1]", false},
        {"::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << '"' << c.host << '"';
    }
}

}  // namespace
