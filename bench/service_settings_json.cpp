// Prints the agent's settings table (src/civetweb/service_settings.h) as
// JSON, for the bench, which runs CivetWeb's own server with the options
// the agent hands the library.  The build writes its output to
// service_settings.json in the build folder.

#include <cstdio>

#include "civetweb/service_settings.h"

namespace {

const char* source_name(ServiceOptionSource source) {
    switch (source) {
        case ServiceOptionSource::START_UP:
            return "start-up";
        case ServiceOptionSource::PASSED:
            return "passed";
        case ServiceOptionSource::LIBRARY_DEFAULT:
            return "library-default";
    }
    return "";
}

// The table's texts hold no quote, backslash or control character, so they
// are JSON strings as they stand.
void print_text(const char* text) {
    if (text == nullptr) {
        std::fputs("null", stdout);
    } else {
        std::printf("\"%s\"", text);
    }
}

}  // namespace

int main() {
    std::puts("{\n  \"options\": [");
    const size_t count = sizeof SERVICE_OPTIONS / sizeof SERVICE_OPTIONS[0];
    for (size_t i = 0; i < count; ++i) {
        std::printf("    {\"name\": \"%s\", \"value\": ", SERVICE_OPTIONS[i].name);
        print_text(SERVICE_OPTIONS[i].value);
        std::printf(", \"source\": \"%s\"}%s\n", source_name(SERVICE_OPTIONS[i].source), i + 1 < count ? "," : "");
    }
    std::printf("  ],\n  \"limits\": {\n");
    std::printf("    \"request_head_timeout_ms\": %d,\n", SERVICE_REQUEST_HEAD_TIMEOUT_MS);
    std::printf("    \"reply_min_rate\": %d,\n", SERVICE_REPLY_MIN_RATE);
    std::printf("    \"reply_rate_window_ms\": %d,\n", SERVICE_REPLY_RATE_WINDOW_MS);
    std::printf("    \"socket_slice_ms\": %d,\n", SERVICE_SOCKET_SLICE_MS);
    std::printf("    \"cgi_stderr_request_limit\": %d,\n", SERVICE_CGI_STDERR_REQUEST_LIMIT);
    std::printf("    \"cgi_stderr_piece\": %d,\n", SERVICE_CGI_STDERR_PIECE);
    std::printf("    \"cgi_stderr_budget\": %d,\n", SERVICE_CGI_STDERR_BUDGET);
    std::printf("    \"cgi_stderr_period_s\": %d,\n", SERVICE_CGI_STDERR_PERIOD_S);
    std::printf("    \"stop_grace_ms\": %d\n", SERVICE_STOP_GRACE_MS);
    std::puts("  }\n}");
    return 0;
}
