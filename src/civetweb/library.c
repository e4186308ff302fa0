/* CivetWeb's one translation unit, with the agent's additions to it.
 *
 * What the agent adds to the library lives in the .inl files of this
 * folder, which civetweb.c includes (through the hooks of our patch series)
 * in place of the library's own code for the same work, as it includes its
 * own handle_form.inl or timer.inl.  Which of them it takes is set by the
 * USE_* definitions of the civetweb target in third_party/CMakeLists.txt.
 * The whole unit is built with the project's warnings, errors in
 * `make test`; the library's own code passes them but for the two Windows
 * warnings below.
 */
#if defined(_WIN32)
/* msvcrt's "%I64d", which GCC's format checks do not know, in sscanf; and
 * thread functions handed to _beginthread as another function type. */
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wcast-function-type"
#endif

/* The library's own names for the bounds the agent sets; its code reads
 * them as compile-time constants. */
#include "service_settings.h"
#define SOCKET_TIMEOUT_QUANTUM SERVICE_SOCKET_SLICE_MS
#define REQUEST_HEAD_TIMEOUT SERVICE_REQUEST_HEAD_TIMEOUT_MS
#define REPLY_MIN_RATE SERVICE_REPLY_MIN_RATE
#define REPLY_RATE_WINDOW SERVICE_REPLY_RATE_WINDOW_MS

#include "civetweb.c"
