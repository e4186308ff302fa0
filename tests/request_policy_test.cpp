// Which decoded paths the agent refuses for a control character.  The
// refusal itself, and the requests whose paths decode to these, are checked
// end to end in the hostile-request table.

#include "core/request_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestPolicyTest, PathHasAControlCharacterOnlyForAsciiControls) {
    struct Case {
        std::string path;
        bool refused;
    };
    const Case cases[] = {
        {"/", false},
        {"", false},
        {"/pub/file.txt", false},
        {"/a b/x", false},
        {"/!#$&'()*+,;=~@:[]{}|^`\\\"<>", false},
        // UTF-8 names: bytes from 0x80 up are no control characters,
        // also where a signed char would read them as negative.
        {"/\xc3\xa9t\xc3\xa9", false},
        {"/\xc2\x85", false},
        {"/\xff\x80", false},
        {"/x\r\nSet-Cookie: a=1/../pub", true},
        {"/pub\n", true},
        {"/pub\r", true},
        {"/pub\t", true},
        {"/a.txt\x7f", true},
        {"\x01/a", true},
        {"/a\x1f", true},
        {"/\x1b[31m", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_has_control_character(c.path.c_str()), c.refused) << '"' << c.path << '"';
    }
}

}  // namespace
