// The path is read from the library's decoded, not yet normalised, copy:
// the normalised one has dot segments removed, and "/x%0d%0aSet-Cookie:
// a=1/%2e%2e/pub" normalises to a plain "/pub" although a CR LF was asked
// for.  The control characters refused are those of ASCII only; the path's
// other bytes are left to the library, which serves any UTF-8 name.
//
// Host lines are counted among every header line the library kept, which
// are all a request has (it refuses a request with more).  Two of them are
// refused even when both name the agent: a proxy or cache in front may pick
// the other one than the agent does.  Only a target that names no host (the
// origin form and the asterisk) needs a Host line, so that the absolute
// form, whose own authority names the host, is left to the library and
// the loopback guard.

#include "core/request_policy.h"

#include <strings.h>

#include <cstring>

#include <civetweb.h>

bool path_has_control_character(const char* path) {
    for (const char* c = path; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

bool host_lines_are_refused(int host_lines, const char* http_version, const char* request_target) {
    if (host_lines > 1) return true;
    const bool names_no_host = request_target[0] == '/' || std::strcmp(request_target, "*") == 0;
    return host_lines == 0 && std::strcmp(http_version, "1.1") == 0 && names_no_host;
}

int refuse_against_request_policy(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    int host_lines = 0;
    for (int i = 0; i < request->num_headers; ++i) {
        if (strcasecmp(request->http_headers[i].name, "Host") == 0) ++host_lines;
    }
    if ((request->local_uri_raw != nullptr && path_has_control_character(request->local_uri_raw)) ||
        host_lines_are_refused(host_lines, request->http_version, request->request_uri)) {
        mg_send_http_error(connection, 400, "%s", "Bad request");
        return 400;
    }
    return 0;
}
