// The HTTP library is given, besides the three options the installation
// decides, every setting of the table (src/civetweb/service_settings.h)
// where CivetWeb's default differs from the behaviour the agent promises
// (more threads, more index files, CORS headers for any origin, an hour of
// browser caching); the rest the library's defaults already give, as its
// tests check.  All of them travel in the one option list, so the list's
// fixed capacity and its "Too many options specified" stop cover them too.
// The error log option comes right after the listening port and document
// folder, before the fixed settings, so that the library can log a rejected
// option to the agent log.
//
// The library's error lines reach the log through the agent's own writer (the
// log callback), so that the rules that keep a shared log safe hold for
// every line in it; the library then never opens the file itself.  The
// error log option still names the file, so that the option list says where
// the library's lines go.
//
// The bound on CGI programs' standard error is in two parts.  The library
// bounds each request's lines, because only it knows where a request's lines
// begin and end; the callback bounds all programs together, because only
// the writer sees every line.  The callback knows those lines by the form
// the library gives them ("CGI program "<path>" stderr: ..."): a program's
// path comes from the document folder, not from a request.
//
// The service handle and the budget of that standard error (with its lock)
// are the only process-wide state: the start stores the handle and the
// stop, called later from the user interface, consumes it; the budget lives
// as long as the process.

#include "core/agent_server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

#include <civetweb.h>
#include <tinyxml.h>

#include "civetweb/service_settings.h"
#include "core/agent_log.h"
#include "core/installation.h"
#include "core/log_budget.h"
#include "core/loopback_guard.h"
#include "core/request_policy.h"
#include "core/runtime_config.h"
#include "platform/child_processes.h"
#include "platform/exe_path.h"
#include "platform/library_path.h"
#include "platform/memory_return.h"

namespace {

ServerHandle server_handle = nullptr;

LogBudget cgi_stderr_budget(SERVICE_CGI_STDERR_BUDGET, std::chrono::seconds{SERVICE_CGI_STDERR_PERIOD_S});
// Held by a worker while it measures a line of standard error against the
// budget and writes it, so that the note that the rest is dropped follows
// every line the period let through.
std::mutex cgi_stderr_writing;


// Whether a message of the library is a line of a CGI program's standard
// error, or the note that the rest of it is not logged (both written by
// src/civetweb/cgi_relay.inl).
bool is_cgi_stderr_line(const char* message) {
    static const char start[] = "CGI program \"";
    static const char rest_not_logged[] = "\": the rest of its stderr is not logged";
    if (std::strncmp(message, start, sizeof start - 1) != 0) return false;
    if (std::strstr(message, "\" stderr: ") != nullptr) return true;
    const size_t length = std::strlen(message);
    const size_t suffix_length = sizeof rest_not_logged - 1;
    return length >= suffix_length && std::strcmp(message + length - suffix_length, rest_not_logged) == 0;
}

bool is_path_option(const char* name) {
    return std::strcmp(name, "document_root") == 0 || std::strcmp(name, "error_log_file") == 0;
}

// Writes one of the library's error lines in the library's own form,
// "[seconds] [error] [client address] METHOD URI: message", and tells the
// library that it is written.  Lines about the service as a whole, or about
// a connection whose request has not been read yet, have no request: their
// client address is empty.  Lines of CGI programs' standard error are
// written only within cgi_stderr_budget; the first one past it is replaced
// by an entry of the agent's own saying that the rest is dropped.
int log_library_line(const mg_connection* connection, const char* message) {
    const mg_request_info* request = mg_get_request_info(connection);
    const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    // One byte more than a line may hold, so that the writer sees a longer line and cuts it.
    char line[LOG_LINE_MAX + 2];
    int length;
    if (request == nullptr || request->request_method == nullptr) {
        length = std::snprintf(line, sizeof line, "[%010lu] [error] [client %s] %s", now,
                               request != nullptr ? request->remote_addr : "", message);
    } else {
        length = std::snprintf(line, sizeof line, "[%010lu] [error] [client %s] %s %s: %s", now, request->remote_addr,
                               request->request_method, request->request_uri != nullptr ? request->request_uri : "",
                               message);
    }
    if (length < 0) return 1;
    if (!is_cgi_stderr_line(message)) {
        append_log_line(LOG_FILE, line);
        return 1;
    }
    std::lock_guard<std::mutex> writing(cgi_stderr_writing);
    switch (cgi_stderr_budget.take(log_line_size(line), LogBudget::Clock::now())) {
        case LogBudget::Verdict::WRITE:
            append_log_line(LOG_FILE, line);
            break;
        case LogBudget::Verdict::DROP_WITH_NOTE:
            write_agent_log(ERROR, LOG_FILE,
                            "CGI programs wrote %lu bytes of standard error to the log within a minute; "
                            "further standard error of CGI programs is dropped for the rest of that minute",
                            static_cast<unsigned long>(SERVICE_CGI_STDERR_BUDGET));
            break;
        case LogBudget::Verdict::DROP:
            break;
    }
    return 1;
}

char* copy_or_stop(const char* text) {
    size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) fatal_stop("%s", "Out of memory");
    std::memcpy(copy, text, size);
    return copy;
}

}  // namespace

ServerOptionList::~ServerOptionList() { free_server_options(*this); }

void free_server_options(ServerOptionList& list) {
    for (char*& slot : list.slots) {
        std::free(slot);
        slot = nullptr;
    }
}

// CivetWeb prefixes every request's path with document_root as it stands, so
// the whole value is the folder served, commas and all.
void check_document_root(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0) {
        fatal_stop("Invalid root directory: [%s]: %s", path, std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        fatal_stop("Invalid root directory: [%s]: %s", path, "Not a directory");
    }
}

void add_server_option(ServerOptionList& list, const char* name, const char* value) {
    char path[SERVER_PATH_MAX];
    char library_path[SERVER_PATH_MAX * UTF8_BYTES_PER_NARROW_BYTE];
    const char* stored = value;
    if (is_path_option(name)) {
        if (value[0] == '.') {
            if (!exe_relative_path(value, path, sizeof path)) {
                fatal_stop("Path too long for %s: [%s]", name, value);
            }
            stored = path;
        }
        if (std::strcmp(name, "document_root") == 0) check_document_root(stored);
        // The library reads paths as UTF-8, the agent forms them in the system's code page.
        if (!to_library_path(stored, library_path, sizeof library_path)) {
            fatal_stop("Path too long for %s: [%s]", name, value);
        }
        stored = library_path;
    }

    int slot = 0;
    while (slot <= SERVER_OPTION_LAST_NAME_SLOT && list.slots[slot] != nullptr) slot += 2;
    if (slot > SERVER_OPTION_LAST_NAME_SLOT) fatal_stop("%s", "Too many options specified");

    list.slots[slot] = copy_or_stop(name);
    list.slots[slot + 1] = copy_or_stop(stored);
    list.slots[slot + 2] = nullptr;
}

void start_agent_server() {
    const char* listen_spec = DEFAULT_LISTEN_SPEC;

    char config_path[SERVER_PATH_MAX];
    if (!exe_relative_path(RUNTIME_CONFIG_FILE, config_path, sizeof config_path)) {
        fatal_stop("Path too long for the runtime configuration: [%s]", RUNTIME_CONFIG_FILE);
    }
    std::unique_ptr<TiXmlDocument> config = load_runtime_config(config_path);
    if (config == nullptr) {
        write_agent_log(ERROR, LOG_FILE, "Can't load xml");
        std::exit(1);
    }
    if (const char* configured = find_listen_spec(*config)) listen_spec = configured;

    ServerOptionList options;
    add_server_option(options, "listening_ports", listen_spec);
    add_server_option(options, "document_root", DOCUMENT_FOLDER);
    add_server_option(options, "error_log_file", LOG_FILE);
    for (const ServiceOption& option : SERVICE_OPTIONS) {
        if (option.source == ServiceOptionSource::PASSED) add_server_option(options, option.name, option.value);
    }

    // The request callback only refuses; it never serves.  The agent's own
    // rules come first, so a request breaking them gets the same 400 on
    // every listening specification.
    mg_callbacks callbacks{};
    callbacks.log_message = log_library_line;
    // A desktop agent runs all day: what a burst of large replies took goes back.
    keep_little_freed_memory();
    callbacks.end_request = [](const mg_connection*, int) { give_back_memory_after_request(); };
    if (listens_on_loopback_only(listen_spec)) {
        callbacks.begin_request = [](mg_connection* connection) {
            const int status = refuse_against_request_policy(connection);
            return status != 0 ? status : refuse_foreign_host(connection);
        };
    } else {
        callbacks.begin_request = refuse_against_request_policy;
    }
    server_handle = mg_start(&callbacks, nullptr, const_cast<const char**>(options.slots));
    free_server_options(options);
    if (server_handle == nullptr) {
        fatal_stop("Failed to start Agent. The port[%s] is used by another application.", listen_spec);
    }
}

void stop_agent_server() {
    mg_stop_gracefully(server_handle, SERVICE_STOP_GRACE_MS);
    end_remaining_child_processes();
}
