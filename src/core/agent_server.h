// Start and stop of the HTTP service that serves the document folder beside
// the executable.
//
// Start-up reads the listening specification from the runtime configuration,
// hands the HTTP library its settings and starts it; the library then serves
// on threads of its own until the stop.  Every start-up failure writes one
// ERROR entry to the agent log and ends the process with exit code 1; nothing
// is reported back to the caller.

#ifndef TAVRO_CORE_AGENT_SERVER_H
#define TAVRO_CORE_AGENT_SERVER_H

#include <cstddef>

#include "core/installation.h"

struct mg_context;

// The running HTTP service.
using ServerHandle = mg_context*;

// Used when the runtime configuration has no listening specification.
constexpr const char* DEFAULT_LISTEN_SPEC = "127.0.0.1:9998";

constexpr int SERVER_OPTION_SLOTS = 40;
// A new name may only start in slots 0 to 36, which leaves room for its value
// and for the empty slot that ends the list.
constexpr int SERVER_OPTION_LAST_NAME_SLOT = 36;

// Name/value pairs for the HTTP library: name in slot i, value in slot i + 1,
// ended by the first empty slot.  The list owns heap copies of its strings and
// frees them when it goes away or when free_server_options is called.
struct ServerOptionList {
    char* slots[SERVER_OPTION_SLOTS] = {};

    ServerOptionList() = default;
    ServerOptionList(const ServerOptionList&) = delete;
    ServerOptionList& operator=(const ServerOptionList&) = delete;
    ~ServerOptionList();
};

// Starts the HTTP service with the configured (or default) listening
// specification, the document folder and the agent log as its error log
// (CGI programs' standard error within SERVICE_CGI_STDERR_BUDGET per
// SERVICE_CGI_STDERR_PERIOD_S, prefixes and line ends counted: past it, one
// line says that the rest is dropped until the period is over).
// Requests breaking the agent's own rules are refused (see
// request_policy.h), and when the listening specification is loopback-only,
// so are requests naming another host (see loopback_guard.h).  Call once.  Returns
// only when the service is running; on any failure writes one ERROR entry
// to the agent log and ends the process with code 1.
void start_agent_server();

// Stops the service started by start_agent_server and returns once all of
// its threads have ended.  The listening port closes at once; requests
// already being answered get up to SERVICE_STOP_GRACE_MS to finish whole, then the
// rest are cut and CGI programs still running are ended together with the
// processes they started, wherever those moved (end_remaining_child_processes).
// Returns within about SERVICE_STOP_GRACE_MS plus one of the library's socket slices
// whatever the clients and programs do.  Call at most once,
// after a successful start.  mg_stop_gracefully is the agent's own, in
// src/civetweb/connections.inl.
void stop_agent_server();

// Appends the pair (name, value) to `list`.  For "document_root" and
// "error_log_file" a value beginning with '.' is taken relative to the
// executable's folder; "document_root" must then name an existing folder.
// Path values are stored as UTF-8, the form the HTTP library reads.
// Ends the process through fatal_stop when the folder is unusable, the path
// does not fit SERVER_PATH_MAX, the list is full ("Too many options
// specified") or a copy cannot be allocated ("Out of memory").
void add_server_option(ServerOptionList& list, const char* name, const char* value);

// Frees every string of `list` and leaves it empty.
void free_server_options(ServerOptionList& list);

// Returns only if `path`, taken whole (a comma is part of a folder's name),
// is an existing folder.  Otherwise ends the process through fatal_stop with
// "Invalid root directory: [<path>]: <reason>".
void check_document_root(const char* path);

#endif
