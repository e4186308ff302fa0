// Keeps a service that listens only on loopback addresses out of reach of
// web pages on other sites.
//
// Binding 127.0.0.1 stops other machines, but not a page in the user's own
// browser whose site name has been re-pointed at 127.0.0.1 ("DNS
// rebinding"): the browser then treats the agent's pages as that site's own
// and lets the page read them.  Such a request still carries the foreign
// name in its Host header, which is what gives it away.

#ifndef TAVRO_CORE_LOOPBACK_GUARD_H
#define TAVRO_CORE_LOOPBACK_GUARD_H

#include <string_view>

struct mg_connection;

// True when `listen_spec` (the HTTP library's "[ADDRESS:]PORT[s|r|o]" list,
// entries separated by commas) names at least one entry and every entry has
// an explicit loopback address: a dotted IPv4 address 127.x.x.x, "[::1]" or
// the name "localhost" (any letter case).  A bare port, "+PORT", any other
// address or name, and anything malformed give false.
bool listens_on_loopback_only(const char* listen_spec);

// True when `host`, the value of a Host header or the authority of a target
// in absolute form, names the machine through loopback: "localhost" (any
// letter case) or a dotted IPv4 address 127.x.x.x, either optionally
// followed by one dot; or "[::1]".  Any of them may be followed by ":" and a
// port of digits.  Blanks and tabs around the value are ignored.  Everything
// else gives false.
bool is_loopback_host(std::string_view host);

// The HTTP library's begin-request callback for a service that listens only
// on loopback.  The name a request asks for is the authority of its target
// when the target is in absolute form ("http://name:port/path", which then
// takes the place of Host, RFC 9112 3.2.2), and otherwise each of its Host
// headers.  When that authority, or any such Host header, fails
// is_loopback_host it answers 403 and returns 403 (the request is then
// finished); otherwise it returns 0 and the library serves the request as
// usual.  A request in origin form ("/path") or asterisk form ("*") without
// a Host header passes.
int refuse_foreign_host(mg_connection* connection);

#endif
