// Both checks accept only plain forms.  A listening specification counts as
// loopback-only just in the forms the library certainly binds to a loopback
// address; anything else leaves the Host check off, as a bare port must,
// since then the agent cannot know the machine's names.  A Host value counts
// as loopback just in the forms browsers send for loopback URLs (they write
// IPv4 addresses in canonical dotted form, so "127.1" or "0x7f.0.0.1" never
// arrive); anything else gets 403.
//
// The listening specification is read with the same entry rules as the
// library (commas between entries, blanks and tabs around them ignored) so
// that the check and the library see the same list of addresses.
//
// A target in absolute form names its host itself, and the library serves
// it whatever it names, so its authority is checked in place of Host, as
// RFC 9112 asks of an origin server; its Host headers are then ignored.  The
// authority is taken as sent, before any decoding, so a name spelled with
// escapes or with user information before it ("127.0.0.1@evil.example") is
// no loopback name.  Any target the library lets through that is neither
// "/..." nor "*" is taken as an absolute form, so an unforeseen form is
// refused rather than let past on its Host.

#include "core/loopback_guard.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include <civetweb.h>

namespace {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view text, const char* word) {
    return text.size() == std::strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// "a.b.c.d" with four decimal parts of one to three digits, each at most 255.
bool is_loopback_ipv4(std::string_view text) {
    int first_part = -1;
    for (int part = 0; part < 4; ++part) {
        size_t end = part < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return false;
        std::string_view digits = text.substr(0, end);
        if (digits.empty() || digits.size() > 3 || !all_digits(digits)) return false;
        int value = 0;
        for (char c : digits) value = value * 10 + (c - '0');
        if (value > 255) return false;
        if (part == 0) first_part = value;
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return first_part == 127;
}

bool is_loopback_name_or_ipv4(std::string_view name) {
    return equals_ignoring_case(name, "localhost") || is_loopback_ipv4(name);
}

// One entry of a listening specification, without blanks around it.
bool is_loopback_listen_entry(std::string_view entry) {
    if (entry.rfind("[::1]:", 0) == 0) return true;
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return false;
    return is_loopback_name_or_ipv4(entry.substr(0, colon));
}

// The authority of a target in absolute form ("scheme://authority/path"),
// or nothing for one in origin form ("/path") or asterisk form ("*").
std::optional<std::string_view> absolute_form_authority(std::string_view target) {
    if (!target.empty() && (target.front() == '/' || target == "*")) return std::nullopt;
    const size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) target.remove_prefix(scheme_end + 3);
    return target.substr(0, target.find('/'));
}

}  // namespace

bool listens_on_loopback_only(const char* listen_spec) {
    std::string_view rest(listen_spec);
    bool any_entry = false;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = trim_blanks(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (entry.empty()) continue;
        if (!is_loopback_listen_entry(entry)) return false;
        any_entry = true;
    }
    return any_entry;
}

bool is_loopback_host(std::string_view host) {
    std::string_view text = trim_blanks(host);
    std::string_view name = text.substr(0, text.rfind("[::1]", 0) == 0 ? 5 : text.find(':'));
    std::string_view port = text.substr(name.size());
    if (!port.empty() && (port.front() != ':' || !all_digits(port.substr(1)))) return false;
    if (name == "[::1]") return true;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return is_loopback_name_or_ipv4(name);
}

int refuse_foreign_host(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    bool foreign = false;
    if (std::optional<std::string_view> authority = absolute_form_authority(request->request_uri)) {
        foreign = !is_loopback_host(*authority);
    } else {
        for (int i = 0; i < request->num_headers && !foreign; ++i) {
            foreign = strcasecmp(request->http_headers[i].name, "Host") == 0 &&
                      !is_loopback_host(request->http_headers[i].value);
        }
    }
    if (!foreign) return 0;
    mg_send_http_error(connection, 403, "%s", "Forbidden");
    return 403;
}
