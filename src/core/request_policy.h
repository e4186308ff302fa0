// What the agent refuses in a request before the HTTP library serves it,
// wherever it listens.  These are rules of the agent's own, not fixes to
// the library: the library's begin-request callback applies them, after the
// library has decoded the path and before anything looks at a file.  The
// callback only refuses; a request it lets through is the library's.
//
// Rules the callback cannot apply stay in the library's patch series
// (third_party/patches/civetweb/README.md says which and why).

#ifndef TAVRO_CORE_REQUEST_POLICY_H
#define TAVRO_CORE_REQUEST_POLICY_H

struct mg_connection;

// True when `path`, a request's path as the library decoded it, holds a
// control character: a byte from 0x01 to 0x1F, or 0x7F.  Bytes from 0x80 up
// (UTF-8) and blanks are not.  A decoded NUL never reaches this check: it
// ends the text early, so the library (patched) refuses it while decoding.
bool path_has_control_character(const char* path);

// True when a request's Host lines break the rules of HTTP/1.1: two or more
// of them (`host_lines`, counted whatever their spelling), in any version;
// or none at all in an HTTP/1.1 request (`http_version` "1.1") whose
// `request_target` names no host itself: one in origin form ("/...") or
// the asterisk ("*").  An HTTP/1.0 request may come without Host, and so
// may one whose target is in absolute form ("http://host/..."): its
// authority names the host.
bool host_lines_are_refused(int host_lines, const char* http_version, const char* request_target);

// The library's begin-request callback for every listening specification.
// When the request's decoded path (before dot segments are removed, so that
// a "/.." cannot hide what came before it) fails path_has_control_character,
// or its Host lines fail host_lines_are_refused, it answers 400 and returns
// 400 (the request is then finished); otherwise it returns 0 and the
// library serves the request as usual.
int refuse_against_request_policy(mg_connection* connection);

#endif
