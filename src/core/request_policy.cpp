// The path is read from the library's decoded, not yet normalised, copy:
// the normalised one has dot segments removed, and "/x%0d%0aSet-Cookie:
// a=1/%2e%2e/pub" normalises to a plain "/pub" although a CR LF was asked
// for.  The control characters refused are those of ASCII only; the path's
// other bytes are left to the library, which serves any UTF-8 name.

#include "core/request_policy.h"

#include <civetweb.h>

bool path_has_control_character(const char* path) {
    for (const char* c = path; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

int refuse_against_request_policy(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    if (request->local_uri_raw != nullptr && path_has_control_character(request->local_uri_raw)) {
        mg_send_http_error(connection, 400, "%s", "Bad request");
        return 400;
    }
    return 0;
}
