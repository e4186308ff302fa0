// Test support: the demo site as a visitor meets it, for the agent on Linux
// and under Wine alike.  A small crawler follows the site's links from the
// first page, logging in where a folder asks for it, and the CGI program's
// greeting is checked for escaping with the same cases on both systems.

#ifndef TAVRO_TESTS_DEMO_SITE_H
#define TAVRO_TESTS_DEMO_SITE_H

#include <string>

#include "installation.h"

namespace tavro_test {

// The login the first page states for the demo's protected folder.
constexpr const char* DEMO_USER = "demo";
constexpr const char* DEMO_PASSWORD = "demo";
constexpr const char* DEMO_REALM = "mydomain.com";

// GET `target`; when the reply is a Digest challenge, the same GET once more
// with `user`'s credentials for that challenge.  `challenged` tells whether
// there was a challenge.
HttpReply get_with_digest_login(int port, const std::string& target, const std::string& user,
                                const std::string& password, bool* challenged = nullptr);

// Checks, as test expectations, the demo site served on `port`: the first
// page names the agent, says how to stop it and states the demo login; all
// it refers to is on the site itself; it links to each demonstration (CGI,
// server-side include, listing, protected folder), its stylesheet and its
// icon; and every page reachable by links from it answers 200, the
// protected folder only after a Digest challenge for realm mydomain.com,
// which the stated login answers.
void expect_demo_site_links_answer(int port);

// Checks, as test expectations, the demo CGI program's page for a table of
// names: the greeting shows each name HTML-escaped (markup, quotes,
// ampersands; UTF-8 as sent, "visitor" when none), also among odd queries
// (empty pairs, broken escapes), and the query string shown among the
// request's variables is escaped too.
void expect_demo_greetings_escaped(int port);

}  // namespace tavro_test

#endif
