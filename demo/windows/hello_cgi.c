/* The demo site's CGI program for Windows, installed there as
   htdocs\hello.cgi in place of the Perl script of the same name, which
   Windows has no interpreter for.  It writes the same page as that script:
   a greeting for the `name` given in the query string and the request as
   the agent passed it on, everything from the request HTML-escaped.

   CivetWeb starts a .cgi file without a "#!" line directly, whatever its
   extension, so a compiled program needs no interpreter setting. */

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes `text` with the characters that mean something in HTML, quotes
   included, replaced by their character references. */
static void put_escaped(const char *text) {
    for (; *text != '\0'; ++text) {
        switch (*text) {
            case '&': fputs("&amp;", stdout); break;
            case '<': fputs("&lt;", stdout); break;
            case '>': fputs("&gt;", stdout); break;
            case '"': fputs("&quot;", stdout); break;
            case '\'': fputs("&#39;", stdout); break;
            default: putchar(*text);
        }
    }
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the first `length` characters of `text` as a form value ("+" is a
   space, "%XX" a byte) into a new string the caller frees; NULL when out of
   memory. */
static char *url_decode(const char *text, size_t length) {
    char *decoded = malloc(length + 1);
    size_t out = 0;
    if (decoded == NULL) return NULL;
    for (size_t in = 0; in < length; ++in) {
        if (text[in] == '+') {
            decoded[out++] = ' ';
        } else if (text[in] == '%' && in + 2 < length && hex_value(text[in + 1]) >= 0 &&
                   hex_value(text[in + 2]) >= 0) {
            decoded[out++] = (char)(hex_value(text[in + 1]) * 16 + hex_value(text[in + 2]));
            in += 2;
        } else {
            decoded[out++] = text[in];
        }
    }
    decoded[out] = '\0';
    return decoded;
}

/* The first non-empty `name` in the query string, decoded, or NULL. */
static char *name_from_query(const char *query) {
    while (*query != '\0') {
        size_t pair_length = strcspn(query, "&");
        const char *equals = memchr(query, '=', pair_length);
        if (equals != NULL && equals + 1 < query + pair_length) {
            char *key = url_decode(query, (size_t)(equals - query));
            int is_name = key != NULL && strcmp(key, "name") == 0;
            free(key);
            if (is_name) return url_decode(equals + 1, (size_t)(query + pair_length - equals - 1));
        }
        query += pair_length;
        if (*query == '&') ++query;
    }
    return NULL;
}

int main(void) {
    static const char *const request_variables[] = {"REQUEST_METHOD", "QUERY_STRING", "SCRIPT_NAME", "SERVER_NAME",
                                                    "SERVER_PORT",    "REMOTE_ADDR",  "HTTP_USER_AGENT"};
    const char *query = getenv("QUERY_STRING");
    char *name = name_from_query(query != NULL ? query : "");
    const char *shown_name = name != NULL ? name : "visitor";

    /* The header block ends in CR LF pairs, which text mode would double. */
    _setmode(_fileno(stdout), _O_BINARY);
    fputs("Content-Type: text/html; charset=utf-8\r\n\r\n", stdout);
    fputs("<!DOCTYPE html>\n"
          "<html lang=\"en\">\n"
          "<head>\n"
          "<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>Hello &ndash; Tavro Agent</title>\n"
          "<link rel=\"icon\" href=\"/favicon.ico\">\n"
          "<link rel=\"stylesheet\" href=\"style.css\">\n"
          "</head>\n"
          "<body>\n"
          "<header class=\"masthead slim\">\n"
          "  <div class=\"masthead-inner\">\n"
          "    <svg class=\"logo\" viewBox=\"0 0 32 32\" role=\"img\" aria-label=\"Tavro Agent icon\">\n"
          "      <circle cx=\"16\" cy=\"16\" r=\"15.5\" fill=\"#9FE3E0\"/>\n"
          "      <circle cx=\"16\" cy=\"16\" r=\"13.5\" fill=\"#0F767A\"/>\n"
          "      <path fill=\"#FFFFFF\" d=\"M8.5 8H23.5V12H18.5V25H13.5V12H8.5Z\"/>\n"
          "    </svg>\n"
          "    <h1><a href=\"./\">Tavro Agent</a></h1>\n"
          "  </div>\n"
          "</header>\n"
          "<main class=\"content\">\n"
          "  <h2>Hello, ",
          stdout);
    put_escaped(shown_name);
    fputs("!</h2>\n"
          "  <p>This page was written for your request by the CGI program <code>hello.cgi</code>.</p>\n"
          "  <form class=\"greet\" action=\"hello.cgi\" method=\"get\">\n"
          "    <label for=\"name\">Your name</label>\n"
          "    <input id=\"name\" name=\"name\" value=\"",
          stdout);
    put_escaped(shown_name);
    fputs("\">\n"
          "    <button type=\"submit\">Greet me</button>\n"
          "  </form>\n"
          "  <h2>Your request</h2>\n"
          "  <table class=\"request\">\n",
          stdout);
    for (size_t i = 0; i < sizeof request_variables / sizeof request_variables[0]; ++i) {
        const char *value = getenv(request_variables[i]);
        printf("      <tr><th>%s</th><td>", request_variables[i]);
        put_escaped(value != NULL ? value : "");
        fputs("</td></tr>\n", stdout);
    }
    fputs("  </table>\n"
          "  <p><a href=\"./\">&larr; Back to the first page</a></p>\n"
          "</main>\n"
          "</body>\n"
          "</html>\n",
          stdout);
    free(name);
    return 0;
}
