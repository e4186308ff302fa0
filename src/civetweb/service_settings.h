/* Every setting the agent's HTTP service runs with, defined once.
 *
 * Two kinds of rows.  The limits are the agent's own: bounds the library
 * layer (the files of this folder and the patch series) enforces, as
 * compile-time constants, since they shape code on a request's path.  The
 * options are CivetWeb's: each names its value in force, and whether the
 * agent hands it to mg_start (the three the installation decides, and those
 * where CivetWeb's default is not the value in force) or relies on the
 * library's default (a test compares each such row with the default the
 * library reports, so that a library update that changes one fails the
 * build's tests instead of changing the agent).
 *
 * C and C++ read the limits; only C++ (the agent's start-up, its tests and
 * the settings' JSON for the bench) reads the options.
 */

#ifndef TAVRO_CIVETWEB_SERVICE_SETTINGS_H
#define TAVRO_CIVETWEB_SERVICE_SETTINGS_H

enum {
	/* How long a new connection may hold a worker before its request head
	 * is complete; the rest of a request keeps the request timeout.  A
	 * browser on the same machine sends its head as soon as it has
	 * connected, and one that leaves a connection unused (a preconnect)
	 * opens a new one if the agent has closed it.  With ten workers, twenty
	 * idle connections keep an ordinary request waiting about ten seconds
	 * instead of a minute.  On Linux the same time is how long a silent
	 * connection waits unaccepted, holding no worker. */
	SERVICE_REQUEST_HEAD_TIMEOUT_MS = 5000,

	/* The pace a reply must keep: every SERVICE_REPLY_RATE_WINDOW_MS that a
	 * worker spends waiting for a client to take more of its reply, the
	 * client must have taken SERVICE_REPLY_MIN_RATE bytes a second of that
	 * time, else the reply is cut.  A client reading at 128-256 KiB/s
	 * would otherwise hold its worker for as long as its reply lasts
	 * (minutes for a large file), each wait being short; cut after 20 s,
	 * ten such clients keep an ordinary request waiting about that long.
	 * A browser on the same machine, even a loaded one, reads far faster;
	 * one that keeps to 1 MB/s takes twice the minimum and may stall for
	 * ten seconds of every twenty.  A download paused for longer is cut and
	 * resumes with a Range, a new request with a pace of its own. */
	SERVICE_REPLY_MIN_RATE = 524288,
	SERVICE_REPLY_RATE_WINDOW_MS = 20000,

	/* Threads blocked on a socket or a CGI program's pipe look at the stop
	 * flag in slices of this many milliseconds.  The stop wakes the polling
	 * worker at once, so this bounds only how long Exit waits for a worker
	 * stuck with a silent or stalled client (CivetWeb's 2000 made that two
	 * seconds).  An idle agent is not woken by it: the polling worker waits
	 * without a time-out, and the master polls in these slices only while
	 * process groups left by CGI programs wait to be reaped. */
	SERVICE_SOCKET_SLICE_MS = 200,

	/* What one request's CGI program may add to the log through its
	 * standard error, each line counted whole (time, client, request and
	 * program as well as the text); the program's text reaches the log in
	 * lines of at most SERVICE_CGI_STDERR_PIECE bytes. */
	SERVICE_CGI_STDERR_REQUEST_LIMIT = 16384,
	SERVICE_CGI_STDERR_PIECE = 512,

	/* What the standard error of all CGI programs together may add to the
	 * log per SERVICE_CGI_STDERR_PERIOD_S; past it, one line says that the
	 * rest is dropped until the period is over. */
	SERVICE_CGI_STDERR_BUDGET = 1 << 20,
	SERVICE_CGI_STDERR_PERIOD_S = 60,

	/* A CGI program may keep its reply going for as long as it writes
	 * (server-sent events: a line every few seconds while the page is
	 * open), but once a reply has run SERVICE_CGI_LONG_REPLY_MS it counts
	 * as a long one, and long replies may occupy all workers but
	 * SERVICE_WORKERS_KEPT_FROM_LONG_CGI_REPLIES: one that would take one
	 * of those is cut then (a browser's EventSource connects again by
	 * itself).  With every worker held by streams, an ordinary request thus
	 * waits at most about SERVICE_CGI_LONG_REPLY_MS for a worker. */
	SERVICE_CGI_LONG_REPLY_MS = 30000,
	SERVICE_WORKERS_KEPT_FROM_LONG_CGI_REPLIES = 2,

	/* How long a stop lets requests already being answered run before it
	 * cuts them: long enough for a page, a CGI program or a download of a
	 * few hundred megabytes to finish, short enough that Exit still feels
	 * immediate and ends well inside the five seconds Windows allows at
	 * log-off. */
	SERVICE_STOP_GRACE_MS = 2000
};

#if defined(__cplusplus)

// SOMAXCONN of the platform's socket header, in decimal, the only form the
// library reads (Windows spells it in hexadecimal); written out so that the
// table needs no socket header, and compared with the header by the tests.
#if defined(_WIN32)
#define SERVICE_LISTEN_BACKLOG "2147483647"
#else
#define SERVICE_LISTEN_BACKLOG "4096"
#endif

// How an option reaches the library.
enum class ServiceOptionSource {
    // Decided by the installation at start-up (value is nullptr here):
    // the listening specification, the document folder, the log.
    START_UP,
    // Handed to mg_start with the value below: CivetWeb's default differs.
    PASSED,
    // Left to the library, whose default is the value below (nullptr: not
    // set); checked against mg_get_valid_options by the tests.
    LIBRARY_DEFAULT,
};

struct ServiceOption {
    const char* name;
    const char* value;
    ServiceOptionSource source;
};

// CivetWeb's options as the agent runs with them.
constexpr ServiceOption SERVICE_OPTIONS[] = {
    {"listening_ports", nullptr, ServiceOptionSource::START_UP},
    {"document_root", nullptr, ServiceOptionSource::START_UP},
    {"error_log_file", nullptr, ServiceOptionSource::START_UP},

    {"num_threads", "10", ServiceOptionSource::PASSED},
    // Connections beyond the busy workers wait in the listening socket's
    // backlog; with CivetWeb's 200 a burst of a few hundred overflows it,
    // and a client whose connection is dropped tries again only after a
    // second.  The system's largest (Linux cuts it to net.core.somaxconn).
    {"listen_backlog", SERVICE_LISTEN_BACKLOG, ServiceOptionSource::PASSED},
    {"index_files", "index.html,index.htm,index.cgi", ServiceOptionSource::PASSED},
    // CivetWeb alone hides only names ending in .htpasswd.
    {"hide_files_patterns", "**.htpasswd", ServiceOptionSource::PASSED},
    // No CORS headers: a foreign web site must not read the agent's pages.
    {"access_control_allow_origin", "", ServiceOptionSource::PASSED},
    {"access_control_allow_methods", "", ServiceOptionSource::PASSED},
    {"access_control_allow_headers", "", ServiceOptionSource::PASSED},
    // Browsers revalidate every time instead of caching for an hour.
    {"static_file_cache_control", "no-cache", ServiceOptionSource::PASSED},
    // Absolute-form request targets to any host but the realm would get no reply.
    {"enable_auth_domain_check", "no", ServiceOptionSource::PASSED},
    // A CGI program's output is passed on as it arrives (server-sent events
    // must not wait for a buffer to fill).  The relay (cgi_relay.inl) does
    // so whatever this says, forwarding each read whole where the library's
    // "no" reads a byte at a time; the row says what is in force.
    {"cgi_buffering", "no", ServiceOptionSource::PASSED},

    {"enable_directory_listing", "yes", ServiceOptionSource::LIBRARY_DEFAULT},
    {"cgi_pattern", "**.cgi$|**.pl$|**.php$", ServiceOptionSource::LIBRARY_DEFAULT},
    // PROPFIND, PROPPATCH, LOCK, UNLOCK, COPY and MOVE get 405: the agent
    // serves its folder and never changes it.
    {"enable_webdav", "no", ServiceOptionSource::LIBRARY_DEFAULT},
    {"ssi_pattern", "**.shtml$|**.shtm$", ServiceOptionSource::LIBRARY_DEFAULT},
    {"enable_keep_alive", "no", ServiceOptionSource::LIBRARY_DEFAULT},
    // The largest request head, and the largest header block of a CGI program.
    {"max_request_size", "16384", ServiceOptionSource::LIBRARY_DEFAULT},
    // The whole of a request from its start, and the silence a CGI program
    // may keep before its header block and between two writes.
    {"request_timeout_ms", "30000", ServiceOptionSource::LIBRARY_DEFAULT},
    // The Digest realm, which existing password files depend on.
    {"authentication_domain", "mydomain.com", ServiceOptionSource::LIBRARY_DEFAULT},
    {"access_log_file", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"cgi_environment", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"cgi_interpreter", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"access_control_list", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"protect_uri", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"global_auth_file", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"put_delete_auth_file", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"extra_mime_types", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"ssl_certificate", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"ssl_certificate_chain", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
    {"run_as_user", nullptr, ServiceOptionSource::LIBRARY_DEFAULT},
};

#endif

#endif
