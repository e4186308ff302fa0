// Links are found with regular expressions over the demo site's own markup
// and CivetWeb's listings, which quote every attribute value with double
// quotes; those are all the pages the crawler meets.

#include "demo_site.h"

#include <civetweb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

namespace tavro_test {

namespace {

std::string md5_hex(const std::string& text) {
    // An MD5 digest is 32 hexadecimal digits, plus the terminating zero. mg_md5 hashes a list of
    // strings, and the null pointer ends that list.
    char hex[33];
    mg_md5(hex, text.c_str(), nullptr);
    return hex;
}

// The value of `name="..."` among a tag's attributes or a challenge's parameters; "" if absent.
std::string quoted_parameter(const std::string& text, const std::string& name) {
    std::smatch match;
    // The word boundary keeps a search for nonce from matching inside cnonce. The name goes into
    // the expression as it is, so it must hold no characters special to regular expressions.
    if (std::regex_search(text, match, std::regex("\\b" + name + "=\"([^\"]*)\""))) return match[1].str();
    return "";
}

// Works character by character, so the ampersand of an entity just added is not escaped again:
// "<&" becomes "&lt;&amp;". The result is compared literally with the page, so the spellings, such
// as "&#39;" for the apostrophe, must be those the CGI program writes.
std::string html_escaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The targets of a page's links (<a href>), stylesheets and icon, as written.
std::vector<std::string> page_links(const std::string& html) {
    // The white space required after the name keeps "<article ...>" from passing as an "a" tag.
    static const std::regex tag("<(a|link)\\s([^>]*)>", std::regex::icase);
    std::vector<std::string> links;
    for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) {
        const std::string attributes = (*it)[2].str();
        const std::string rel = quoted_parameter(attributes, "rel");
        // Other kinds of link element are not followed; an anchor is taken whatever its rel says.
        if ((*it)[1].str() == "link" && rel != "stylesheet" && rel != "icon") continue;
        const std::string href = quoted_parameter(attributes, "href");
        if (!href.empty()) links.push_back(href);
    }
    return links;
}

// Every attribute value on the page that names something to fetch or send to.
std::vector<std::string> page_references(const std::string& html) {
    static const std::regex value("\\b(href|src|action)=\"([^\"]*)\"", std::regex::icase);
    std::vector<std::string> references;
    for (std::sregex_iterator it(html.begin(), html.end(), value), end; it != end; ++it) {
        references.push_back((*it)[2].str());
    }
    return references;
}

bool is_elsewhere(const std::string& reference) {
    return reference.find("//") != std::string::npos || reference.find(':') != std::string::npos;
}

// `link` as a target on the site, resolved against the page at `page_target`
// ("." and ".." applied, fragment dropped, query kept).
std::string resolve_link(const std::string& page_target, const std::string& link) {
    // Without a "#" find gives npos and the whole link is kept. A link that is only a fragment
    // leaves an empty reference, which stands for the page's own path below.
    std::string reference = link.substr(0, link.find('#'));
    std::string query;
    // The query is set aside before the path is taken apart, so that slashes or dots in it are not
    // resolved, and is put back unchanged at the end.
    if (size_t mark = reference.find('?'); mark != std::string::npos) {
        query = reference.substr(mark);
        reference.erase(mark);
    }
    const std::string page_path = page_target.substr(0, page_target.find('?'));
    std::string path;
    if (reference.empty()) {
        path = page_path;
    } else if (reference[0] == '/') {
        path = reference;
    } else {
        // A relative link replaces what follows the last slash of the page's path: "b.html" on
        // "/files/a.html" gives "/files/b.html".
        path = page_path.substr(0, page_path.rfind('/') + 1) + reference;
    }

    std::vector<std::string> segments;
    std::istringstream parts(path);
    std::string segment;
    while (std::getline(parts, segment, '/')) {
        if (segment == "..") {
            // A ".." at the top of the site has nothing to remove and is dropped, so the result
            // cannot climb above "/".
            if (!segments.empty()) segments.pop_back();
        } else if (segment != "." && !segment.empty()) {
            segments.push_back(segment);
        }
    }
    // Splitting loses the trailing slash, so whether the path names a folder is read from its last
    // part: "/files/sub/.." leaves the one segment "files" and becomes "/files/". Without this,
    // one folder could be visited under two names.
    const std::string last = path.substr(path.rfind('/') + 1);
    const bool folder = last.empty() || last == "." || last == "..";
    std::string resolved;
    for (const std::string& s : segments) resolved += "/" + s;
    if (resolved.empty() || folder) resolved += "/";
    return resolved + query;
}

// Status 0 marks a target that has not been fetched, which fails any comparison with 200.
struct VisitedPage {
    int status = 0;
    bool challenged = false;
};

// Visits "/" and everything reachable from it by page_links within the
// site, logging in as DEMO_USER where challenged.
std::map<std::string, VisitedPage> crawl(int port) {
    // Holds targets from the moment they are queued, not only once fetched; that is what keeps a
    // page linked from several places from being queued twice.
    std::map<std::string, VisitedPage> visited{{"/", {}}};
    std::deque<std::string> waiting{"/"};
    while (!waiting.empty()) {
        const std::string target = waiting.front();
        waiting.pop_front();
        VisitedPage& page = visited[target];
        HttpReply reply = get_with_digest_login(port, target, DEMO_USER, DEMO_PASSWORD, &page.challenged);
        page.status = reply.status;
        // Only pages that answered 200 with HTML are searched for links. The type is compared as a
        // prefix, so "text/html; charset=utf-8" passes. Other replies still keep their status in
        // the map.
        if (reply.status != 200 || reply.header("content-type").rfind("text/html", 0) != 0) continue;
        for (const std::string& link : page_links(reply.body)) {
            if (is_elsewhere(link)) continue;
            const std::string next = resolve_link(target, link);
            // The insertion succeeds only for a target not seen before, so pages that link back to
            // each other do not keep the crawl going.
            if (visited.emplace(next, VisitedPage{}).second) waiting.push_back(next);
        }
    }
    return visited;
}

}  // namespace

// The first request carries no credentials, which is how a page that needs none is told from a
// protected one. Any reply that is not a 401 with a Digest challenge is returned as it came; after
// a login the second reply is returned, and it is again a 401 when the password is wrong.
HttpReply get_with_digest_login(int port, const std::string& target, const std::string& user,
                                const std::string& password, bool* challenged) {
    HttpReply reply = http_get(port, target);
    const std::string authenticate = reply.header("www-authenticate");
    const bool digest_challenge = reply.status == 401 && authenticate.rfind("Digest ", 0) == 0;
    if (challenged != nullptr) *challenged = digest_challenge;
    if (!digest_challenge) return reply;
    const std::string realm = quoted_parameter(authenticate, "realm");
    const std::string nonce = quoted_parameter(authenticate, "nonce");
    // The Digest calculation with MD5 and qop=auth: one hash for the login, one for method and
    // target, and a third that joins them with the server's nonce. The target must be the same
    // string, query included, in the hash, the request line and the uri parameter.
    const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    const std::string ha2 = md5_hex("GET:" + target);
    // The nonce count and client nonce are fixed, and must equal the nc and cnonce sent below. A
    // count of 1 fits because each call obtains its own challenge and answers it once.
    const std::string response = md5_hex(ha1 + ":" + nonce + ":00000001:4e2c9a1f:auth:" + ha2);
    return http_get(port, target,
                    "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                        "\", uri=\"" + target + "\", qop=auth, nc=00000001, cnonce=\"4e2c9a1f\", response=\"" +
                        response + "\"\r\n");
}

void expect_demo_site_links_answer(int port) {
    HttpReply first = http_get(port, "/");
    // Fatal, unlike the checks after it: without the first page there are no links to judge.
    ASSERT_EQ(first.status, 200) << first.raw;
    for (const char* text : {"<h1>Tavro Agent</h1>", "<strong>Exit</strong>", "<svg class=\"logo\"",
                             "user <kbd>demo</kbd>, password <kbd>demo</kbd>"}) {
        EXPECT_NE(first.body.find(text), std::string::npos) << text;
    }
    // Looks at src and action as well as href, so an image or form that points to another host is
    // caught although the crawler would not follow it.
    for (const std::string& reference : page_references(first.body)) {
        EXPECT_FALSE(is_elsewhere(reference)) << "the page works offline: " << reference;
    }

    const std::vector<std::string> links = page_links(first.body);
    std::vector<std::string> first_page_targets;
    // Resolved the same way as in the crawl, so that "files/" and "/files/" both match the targets
    // listed below.
    for (const std::string& link : links) first_page_targets.push_back(resolve_link("/", link));
    std::map<std::string, VisitedPage> visited = crawl(port);
    struct Demonstration {
        const char* target;
        bool protected_folder;
    };
    for (const Demonstration& d : {Demonstration{"/hello.cgi?name=visitor", false}, Demonstration{"/include.shtml", false},
                                   Demonstration{"/files/", false}, Demonstration{"/private/", true},
                                   Demonstration{"/style.css", false}, Demonstration{"/favicon.ico", false}}) {
        SCOPED_TRACE(d.target);
        EXPECT_NE(std::find(first_page_targets.begin(), first_page_targets.end(), d.target), first_page_targets.end())
            << "linked from the first page";
        // Indexing adds a missing target with status 0, so a demonstration the crawl did not reach
        // also fails the status check after this loop.
        EXPECT_EQ(visited[d.target].challenged, d.protected_folder);
    }
    for (const auto& [target, page] : visited) EXPECT_EQ(page.status, 200) << target;

    HttpReply challenge = http_get(port, "/private/");
    EXPECT_EQ(challenge.status, 401);
    EXPECT_EQ(quoted_parameter(challenge.header("www-authenticate"), "realm"), DEMO_REALM);
    // The 401 here is the reply to the second request, the one that carried a wrong answer.
    EXPECT_EQ(get_with_digest_login(port, "/private/", DEMO_USER, "not the password").status, 401);

    HttpReply included = http_get(port, "/include.shtml");
    EXPECT_NE(included.body.find("included by the agent from <code>parts/greeting.html</code>"), std::string::npos)
        << included.body;
    // A directive left in the page would mean that the file was served without being processed.
    EXPECT_EQ(included.body.find("<!--#"), std::string::npos) << included.body;
}

void expect_demo_greetings_escaped(int port) {
    struct Case {
        std::string query;
        std::string greeting;
    };
    // Queries are sent exactly as written, the second with bare angle brackets. In the seventh,
    // the "name" without an equals sign does not count; "name==%4" splits at its first equals
    // sign, and the unfinished escape stays as text, giving "=%4". In the last, "%6E" decodes to
    // n, so the pair is recognised as name.
    const Case cases[] = {
        {"name=%3Cscript%3Ealert(1)%3C%2Fscript%3E", "Hello, &lt;script&gt;alert(1)&lt;/script&gt;!"},
        {"name=<script>alert(1)</script>", "Hello, &lt;script&gt;alert(1)&lt;/script&gt;!"},
        {"name=a%26b+%22c%22+%27d%27", "Hello, a&amp;b &quot;c&quot; &#39;d&#39;!"},
        {"x=1&name=J%C3%BCrgen", "Hello, J\xc3\xbcrgen!"},
        {"name=", "Hello, visitor!"},
        // Odd queries, which the program reads without a word on its
        // standard error: 300 empty pairs, pairs without a name or a value,
        // broken and encoded escapes.
        {"a" + std::string(300, '&') + "b", "Hello, visitor!"},
        {"=&==&name&%&%zz=%&&name==%4", "Hello, =%4!"},
        {"%6Eame=%ZZ%", "Hello, %ZZ%!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        HttpReply reply = http_get(port, "/hello.cgi?" + c.query);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_NE(reply.body.find("<h2>" + c.greeting + "</h2>"), std::string::npos) << reply.body;
        // The variables table shows the query before percent-decoding: "%3Cscript%3E" appears
        // there unchanged, and only characters that arrived bare need escaping.
        EXPECT_NE(reply.body.find("<td>" + html_escaped(c.query) + "</td>"), std::string::npos) << reply.body;
        // The page has no script of its own, so any such tag would have come from the query.
        EXPECT_EQ(reply.body.find("<script"), std::string::npos) << reply.body;
    }
}

}  // namespace tavro_test
