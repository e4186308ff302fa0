// The Windows program, cross-compiled, checked from the Linux side.
//
// The 32-bit product cannot run on this machine, so its executable is read as
// a file: a GUI program with icon 200 as its only icon, no version
// information and only system DLLs to import.  The 64-bit build of the same
// sources runs under Wine in temporary installations (bin\, data\config\,
// log\) and is talked to over HTTP from here; tavro-win-helper.exe, built
// with the same toolchain, drives its hidden window from another Windows
// process and, copied into the document folder as a ".cgi", is the CGI
// program.  The menu's lines cannot be read from another process under Wine,
// so the menu case runs TavroAgentMenuProbe.exe, the same program with a hook
// that writes them down in-process.  The installers' tests go through the
// installed demo site's first page and its CGI program.  The Windows
// Installer package of the 64-bit build is installed, upgraded and removed
// with Wine's msiexec; the product's 32-bit package is read as a file.  The
// whole file runs as one process under one virtual X screen so that Wine's
// prefix and desktop come up once.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"

namespace fs = std::filesystem;
using namespace tavro_test;

namespace {

const std::string WINE = "/usr/lib/wine/wine64";
const std::string WINESERVER = "/usr/lib/wine/wineserver";
const std::string HELPER = std::string(TAVRO_WIN64_DIR) + "/tavro-win-helper.exe";

// Windows sees the Linux file system as drive Z:.
std::string windows_path(const std::string& linux_path) {
    std::string path = "Z:" + linux_path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

int exit_code_of(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lines of `text` that do not contain `marker`.
std::string lines_not_containing(const std::string& text, const std::string& marker) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(marker) == std::string::npos) kept += line + "\n";
    }
    return kept;
}

// The command's standard output and error together.
std::string output_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("{ " + command + "; } 2>&1").c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    size_t count;
    while (pipe != nullptr && (count = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, count);
    return output;
}

int run_helper(const std::string& arguments) { return exit_code_of(WINE + " " + HELPER + " " + arguments); }

// Beyond every bound the agent sets on a request or a CGI program (30 s),
// short of forever.  Under Wine a CGI program's start alone takes seconds
// when the machine is busy, so a reply is waited for this long.
constexpr int GENEROUS_MS = 90000;

// The request `request_line` with Host 127.0.0.1 and "Connection: close",
// its reply read until the agent closes.
HttpReply ask_closing(int port, const std::string& request_line) {
    return parse_reply(
        raw_exchange(port, request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", GENEROUS_MS));
}

// A GET with "Connection: close", its reply read until the agent closes.
HttpReply get_closing(int port, const std::string& target) { return ask_closing(port, "GET " + target + " HTTP/1.1"); }

// What arrives on `client` until the reply's head is complete (or the agent
// closes), for replies whose connection stays open.
std::string receive_through_head(ClientConnection& client) {
    std::string received;
    wait_until(
        [&] {
            received += client.receive(SIZE_MAX, 0);
            return received.find("\r\n\r\n") != std::string::npos || client.peer_closed();
        },
        GENEROUS_MS);
    return received;
}

class WinePrefix : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("WINEPREFIX", TAVRO_WINE_PREFIX, 1);
        setenv("WINEDEBUG", "-all", 1);
        // No offers to download Mono or Gecko while the prefix is made.
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        // A server left from an earlier run would still talk to its X screen.
        exit_code_of(WINESERVER + " -k");
        if (!fs::exists(std::string(TAVRO_WINE_PREFIX) + "/system.reg")) {
            ASSERT_EQ(exit_code_of(WINE + " wineboot -i"), 0);
            // Bounded: the new prefix's processes finish writing it and end.
            exit_code_of("timeout 60 " + WINESERVER + " -w");
        }
        // One server for the whole run, booted once: a server that ended
        // between two programs would start its services and desktop again
        // with the next one, and a program started while they are starting
        // sees its sockets fail or its windows on another desktop.
        // Its own messages go to TAVRO_WINESERVER_LOG, where the script that
        // runs this program looks for a crash of the server itself.
        ASSERT_EQ(std::system((WINESERVER + " -p >/dev/null 2>>" + TAVRO_WINESERVER_LOG).c_str()), 0);
        ASSERT_EQ(exit_code_of(WINE + " wineboot"), 0);
    }
    void TearDown() override { exit_code_of(WINESERVER + " -k"); }
};
::testing::Environment* const wine_prefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

// A temporary installation of the 64-bit build (or its menu probe) on a free
// port, with the helper as CGI program htdocs\sub\where.cgi.
struct WindowsInstallation {
    explicit WindowsInstallation(const std::string& name_prefix = "tavro-win-",
                                 const std::string& program = "TavroAgent.exe")
        : installation(name_prefix, std::string(TAVRO_WIN64_DIR) + "/" + program, WINE), port(free_port()) {
        installation.set_listen_spec("127.0.0.1:" + std::to_string(port));
        fs::create_directories(installation.htdocs() + "/sub");
        fs::copy_file(HELPER, installation.htdocs() + "/sub/where.cgi");
    }
    Installation installation;
    int port;
};

const std::regex AGENT_ENTRY_CRLF(R"(\[\d{4}-\d\d-\d\d \d{1,2}:\d{1,2}:\d{1,2}\] \[ERROR\] ([^\r\n]*)\r\n)");

// What a PE file says about itself, as far as the tests care.
struct PeFacts {
    uint16_t machine = 0;
    uint16_t subsystem = 0;
    std::set<std::string> imports;                         // upper case
    std::set<std::string> exports;                         // by name
    std::map<std::pair<uint32_t, uint32_t>, std::string> resources;  // (type, id) -> data
};

PeFacts read_pe(const std::string& path) {
    const std::string b = read_file(path);
    auto u16 = [&](size_t at) -> uint32_t {
        return static_cast<uint8_t>(b.at(at)) | static_cast<uint8_t>(b.at(at + 1)) << 8;
    };
    auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
    PeFacts facts;
    size_t coff = u32(0x3c) + 4;
    facts.machine = static_cast<uint16_t>(u16(coff));
    size_t optional = coff + 20;
    bool pe32_plus = u16(optional) == 0x20b;
    facts.subsystem = static_cast<uint16_t>(u16(optional + 68));
    size_t directories = optional + (pe32_plus ? 112 : 96);
    size_t sections = optional + u16(coff + 16);
    auto file_offset = [&](uint32_t rva) -> size_t {
        for (size_t s = 0; s < u16(coff + 2); ++s) {
            size_t header = sections + 40 * s;
            uint32_t start = u32(header + 12), size = std::max(u32(header + 8), u32(header + 16));
            if (rva >= start && rva < start + size) return u32(header + 20) + (rva - start);
        }
        throw std::runtime_error("address outside every section");
    };

    for (size_t d = file_offset(u32(directories + 8)); u32(d + 12) != 0; d += 20) {
        std::string name = b.c_str() + file_offset(u32(d + 12));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        facts.imports.insert(name);
    }

    if (u32(directories) != 0) {
        size_t exports = file_offset(u32(directories));
        size_t names = file_offset(u32(exports + 32));
        for (uint32_t i = 0; i < u32(exports + 24); ++i)
            facts.exports.insert(b.c_str() + file_offset(u32(names + 4 * i)));
    }

    if (u32(directories + 16) == 0) return facts;
    size_t root = file_offset(u32(directories + 16));
    auto each_entry = [&](size_t dir, const std::function<void(uint32_t, size_t)>& visit) {
        size_t count = u16(dir + 12) + u16(dir + 14);
        for (size_t i = 0; i < count; ++i) visit(u32(dir + 16 + 8 * i), root + (u32(dir + 20 + 8 * i) & 0x7fffffff));
    };
    each_entry(root, [&](uint32_t type, size_t ids) {
        each_entry(ids, [&](uint32_t id, size_t languages) {
            each_entry(languages, [&](uint32_t, size_t data_entry) {
                facts.resources[{type, id}] = b.substr(file_offset(u32(data_entry)), u32(data_entry + 4));
            });
        });
    });
    return facts;
}

TEST(WindowsExecutableTest, GuiProgramWithIcon200AsOnlyIconAndOnlySystemImports) {
    constexpr uint32_t RT_ICON = 3, RT_GROUP_ICON = 14;
    const std::set<std::string> system_dlls = {"KERNEL32.DLL", "MSVCRT.DLL", "SHELL32.DLL", "USER32.DLL", "WS2_32.DLL"};
    struct Build {
        std::string path;
        uint16_t machine;
    };
    for (const Build& build : {Build{std::string(TAVRO_WIN32_DIR) + "/TavroAgent.exe", 0x14c},
                               Build{std::string(TAVRO_WIN64_DIR) + "/TavroAgent.exe", 0x8664}}) {
        SCOPED_TRACE(build.path);
        PeFacts pe = read_pe(build.path);
        EXPECT_EQ(pe.machine, build.machine);
        EXPECT_EQ(pe.subsystem, 2) << "GUI subsystem";
        EXPECT_EQ(pe.imports, system_dlls);

        // Icon group 200 is the only group; it holds the notification area's
        // 16x16 and the larger sizes a scaled screen asks for, each a 32-bit
        // image of its own.  Nothing else: no version information.
        auto byte_at = [](const std::string& data, size_t at) { return static_cast<uint8_t>(data.at(at)); };
        auto u16_at = [&](const std::string& data, size_t at) {
            return byte_at(data, at) | byte_at(data, at + 1) << 8;
        };
        std::set<std::pair<uint32_t, uint32_t>> kinds;
        size_t groups = 0;
        for (const auto& resource : pe.resources) {
            kinds.insert(resource.first);
            if (resource.first.first == RT_GROUP_ICON) ++groups;
        }
        EXPECT_EQ(groups, 1u);
        ASSERT_EQ(pe.resources.count({RT_GROUP_ICON, 200}), 1u);
        const std::string& group = pe.resources[{RT_GROUP_ICON, 200}];
        const size_t count = u16_at(group, 4);
        ASSERT_EQ(group.size(), 6u + 14u * count);
        EXPECT_EQ(kinds.size(), 1u + count) << "the group and its images only";
        std::vector<int> widths;
        for (size_t entry = 6; entry < group.size(); entry += 14) {
            const int width = byte_at(group, entry) == 0 ? 256 : byte_at(group, entry);
            SCOPED_TRACE(width);
            widths.push_back(width);
            EXPECT_EQ(byte_at(group, entry + 1), byte_at(group, entry)) << "square";
            EXPECT_EQ(u16_at(group, entry + 6), 32) << "bits per pixel";
            const uint32_t image_id = u16_at(group, entry + 12);
            ASSERT_EQ(pe.resources.count({RT_ICON, image_id}), 1u);
            const std::string& image = pe.resources[{RT_ICON, image_id}];
            EXPECT_EQ(u16_at(image, 4), width) << "the bitmap's own width";
            EXPECT_EQ(u16_at(image, 8), 2 * width) << "the bitmap's height, mask included";
        }
        EXPECT_EQ(widths, (std::vector<int>{16, 22, 24, 32, 48, 64}));
    }
}

// The product's package is 32-bit and cannot be installed here, so it is read
// as a file: Windows Installer calls its closing step by the entry name the
// package gives, which a 32-bit DLL exports only when it is not decorated.
TEST(WindowsExecutableTest, ProductMsiIs32BitAndItsClosingDllExportsTheEntryItCalls) {
    const std::string msi = std::string(TAVRO_WIN32_DIR) + "/TavroAgent.msi";
    EXPECT_NE(output_of("msiinfo suminfo '" + msi + "'").find("Template: Intel;1033"), std::string::npos);
    std::smatch action;
    const std::string actions = output_of("msiinfo export '" + msi + "' CustomAction");
    ASSERT_TRUE(std::regex_search(actions, action, std::regex(R"(\nCloseRunningAgents\t\d+\t(\w+)\t(\w+)\t)")))
        << actions;

    const std::string dll = (fs::temp_directory_path() / ("tavro-close-" + std::to_string(getpid()) + ".dll")).string();
    write_file(dll, output_of("msiinfo extract '" + msi + "' Binary." + action[1].str()));
    PeFacts pe = read_pe(dll);
    fs::remove(dll);
    EXPECT_EQ(pe.machine, 0x14c);
    EXPECT_EQ(pe.exports, std::set<std::string>{action[2].str()});
    EXPECT_EQ(pe.imports, (std::set<std::string>{"KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL"}));
}

TEST(WindowsAgentTest, ServesFromItsOwnFolderShowsItsIconAndStopsOnWmClose) {
    WindowsInstallation site;
    Installation& installation = site.installation;
    installation.add_page("data.txt", "static text");
    installation.add_page("listed/first.txt", "1");
    AgentProcess agent(installation, site.port);
    ASSERT_TRUE(agent.running());

    HttpReply file = http_get(site.port, "/data.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "static text");
    EXPECT_NE(http_get(site.port, "/listed/").body.find("first.txt"), std::string::npos);

    const std::regex not_modified(
        "HTTP/1\\.1 304 Not Modified\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
        "Connection: keep-alive\r\n"
        "Etag: (\"[0-9a-f]+\\.[0-9a-f]+\")\r\n\r\n");
    std::string raw;
    {
        ClientConnection client(site.port);
        ASSERT_TRUE(client.send_bytes("GET /data.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Modified-Since: " +
                                      file.header("last-modified") + "\r\n\r\n"));
        raw = receive_through_head(client);
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_match(raw, match, not_modified)) << raw;
    const std::string etag = file.header("etag");
    EXPECT_EQ(match[2].str(), etag);
    EXPECT_EQ(etag.substr(etag.find('.')), ".b\"") << "the size, 11, in hex";

    // The agent runs with "/" as its current directory; the CGI program in its own folder.
    HttpReply cgi = get_closing(site.port, "/sub/where.cgi");
    EXPECT_EQ(cgi.status, 200);
    EXPECT_EQ(cgi.body.substr(0, cgi.body.find('\n')), windows_path(installation.htdocs() + "/sub"));

    EXPECT_EQ(run_helper("has-icon"), 0);
    EXPECT_EQ(run_helper("tray-shown"), 0);
    // For a person to look at: the screen with the icon in Wine's notification area.
    exit_code_of("sh -c 'xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > " + std::string(TAVRO_SCREENSHOT) + "'");
    EXPECT_GT(fs::file_size(TAVRO_SCREENSHOT), 0u);

    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(port_accepts("127.0.0.1", site.port));
    EXPECT_EQ(run_helper("tray-shown"), 1) << "the icon went with the agent";
    EXPECT_EQ(installation.log(), "");
}

// Windows sends files with its own reads, not the small-file path of Linux.
TEST(WindowsAgentTest, ByteRangesStayWithinTheFile) {
    WindowsInstallation site;
    site.installation.add_page("data.txt", "static text");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    struct Case {
        const char* range;
        int status;
        std::string content_range;
        std::string body;
    };
    for (const Case& c : {Case{"bytes=7-100", 206, "bytes 7-10/11", "text"}, Case{"bytes=11-", 416, "bytes */11", ""},
                          Case{"bytes=5-2", 200, "", "static text"}}) {
        SCOPED_TRACE(c.range);
        HttpReply reply = http_get(site.port, "/data.txt", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.header("content-range"), c.content_range) << reply.raw;
        EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size())) << reply.raw;
        EXPECT_EQ(reply.body, c.body);
    }
}

// HEAD in the Windows build, whose files, listings and error texts go out
// through writes of its own: the header fields of GET without the content.
TEST(WindowsAgentTest, HeadGetsTheHeaderFieldsOfGetWithoutTheContent) {
    WindowsInstallation site;
    site.installation.add_page("data.txt", "static text");
    site.installation.add_page("listed/first.txt", "1");
    site.installation.add_page("page.shtml", "before <!--#include virtual=\"data.txt\" --> after");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());
    auto header_names = [](const HttpReply& reply) {
        std::multiset<std::string> names;
        for (const auto& header : reply.headers) names.insert(header.first);
        return names;
    };
    for (const char* target : {"/data.txt", "/listed/", "/page.shtml", "/listed", "/missing.txt"}) {
        SCOPED_TRACE(target);
        HttpReply get_reply = ask_closing(site.port, std::string("GET ") + target + " HTTP/1.1");
        HttpReply head_reply = ask_closing(site.port, std::string("HEAD ") + target + " HTTP/1.1");
        EXPECT_EQ(head_reply.status, get_reply.status) << head_reply.raw;
        EXPECT_EQ(head_reply.body, "") << head_reply.raw;
        EXPECT_EQ(header_names(head_reply), header_names(get_reply)) << "HEAD:\n" << head_reply.raw << "\nGET:\n"
                                                                     << get_reply.raw;
        EXPECT_EQ(head_reply.header("content-length"), get_reply.header("content-length"));
    }
}

// Whatever version or form of target a request has, the status line names
// HTTP/1.1, and there is one: no request is answered by a closed connection.
TEST(WindowsAgentTest, EveryStatusLineNamesHttp11) {
    WindowsInstallation site;
    site.installation.add_page("data.txt", "static text");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());
    struct Case {
        const char* request_line;
        const char* status_line_start;
    };
    const Case cases[] = {
        {"GET /data.txt HTTP/1.0", "HTTP/1.1 200 "},
        {"GET /data.txt HTTP/3", "HTTP/1.1 505 "},
        {"GET /data.txt HTTP/2.0", "HTTP/1.1 505 "},
        {"OPTIONS * HTTP/1.1", "HTTP/1.1 200 "},
        {"GET * HTTP/1.1", "HTTP/1.1 400 "},
        {"GET http://evil.example/data.txt HTTP/1.1", "HTTP/1.1 403 "},
        {"GET http://localhost/data.txt HTTP/1.1", "HTTP/1.1 200 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_line);
        HttpReply reply = ask_closing(site.port, c.request_line);
        EXPECT_EQ(reply.status_line.rfind(c.status_line_start, 0), 0u) << reply.raw;
    }
}

// The agent's own refusal of control characters (its request callback) and
// the library's of a decoded NUL, in the Windows build.  A "/.." after the
// CR LF would leave a plain "/data.txt" once dot segments are removed.
TEST(WindowsAgentTest, PathsWithControlCharactersAreRefused) {
    WindowsInstallation site;
    site.installation.add_page("data.txt", "static text");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    struct Case {
        const char* target;
        int status;
    };
    for (const Case& c : {Case{"/data.txt", 200}, Case{"/x%0d%0aSet-Cookie:%20a=1/%2e%2e/data.txt", 400},
                          Case{"/data.txt%09", 400}, Case{"/data.txt%7f", 400}, Case{"/data.txt%00.html", 400}}) {
        SCOPED_TRACE(c.target);
        HttpReply reply = get_closing(site.port, c.target);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_FALSE(reply.has_header("set-cookie")) << reply.raw;
    }
}

// The agent's own Host rules in the Windows build: an HTTP/1.1 request for
// a path names its host in exactly one Host line; HTTP/1.0 may name none.
TEST(WindowsAgentTest, RequestsWithoutExactlyOneHostLineAreRefused) {
    WindowsInstallation site;
    site.installation.add_page("data.txt", "static text");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    struct Case {
        const char* what;
        std::string head;  // the request line and the Host lines
        int status;
    };
    const Case cases[] = {
        {"HTTP/1.1 with one Host", "GET /data.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200},
        {"HTTP/1.1 without Host", "GET /data.txt HTTP/1.1\r\n", 400},
        {"two Host lines", "GET /data.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
        {"HTTP/1.0 without Host", "GET /data.txt HTTP/1.0\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = parse_reply(raw_exchange(site.port, c.head + "Connection: close\r\n\r\n", GENEROUS_MS));
        EXPECT_EQ(reply.status, c.status) << reply.raw;
    }
}

// A folder whose password file cannot be opened (a link to nowhere, a
// folder by that name) is refused, never served unprotected.
TEST(WindowsAgentTest, AFolderWhosePasswordFileCannotBeReadServesNothing) {
    WindowsInstallation site;
    Installation& installation = site.installation;
    const std::string secret = "secret-behind-a-password-4be1";
    for (const char* folder : {"readable", "dangling", "folder"}) {
        installation.add_page(std::string(folder) + "/secret.txt", secret);
    }
    installation.add_page("readable/.htpasswd", "alice:mydomain.com:0123456789abcdef0123456789abcdef\n");
    ASSERT_EQ(symlink("/nonexistent/tavro-passwords", (installation.htdocs() + "/dangling/.htpasswd").c_str()), 0);
    fs::create_directory(installation.htdocs() + "/folder/.htpasswd");
    AgentProcess agent(installation, site.port);
    ASSERT_TRUE(agent.running());

    struct Case {
        const char* target;
        int status;
    };
    for (const Case& c : {Case{"/readable/secret.txt", 401}, Case{"/dangling/secret.txt", 403},
                          Case{"/dangling/", 403}, Case{"/folder/secret.txt", 403}, Case{"/folder/", 403}}) {
        SCOPED_TRACE(c.target);
        HttpReply reply = get_closing(site.port, c.target);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.raw.find(secret), std::string::npos) << reply.raw;
    }
}

// A page's include inserts no CGI program, in any of the spellings Windows
// opens it by (there its bytes are the executable's), and no protected
// file named with a backslash, which the library's password file look-up
// does not take for a separator.  Each page is "A<include>B"; a refused
// include inserts nothing and logs one line.
TEST(WindowsAgentTest, AnIncludeInsertsNoCgiProgramNorProtectedFileInAnySpelling) {
    WindowsInstallation site;
    Installation& installation = site.installation;
    installation.add_page("data.txt", "static text");
    installation.add_page("private/secret.txt", "the secret");
    installation.add_page("private/.htpasswd", "alice:mydomain.com:0123456789abcdef0123456789abcdef\n");
    struct Case {
        const char* what;
        std::string include;   // the tag's argument
        std::string inserted;  // "" when refused
    };
    const Case cases[] = {
        {"by virtual=", "virtual=\"sub/where.cgi\"", ""},
        {"by file=", "file=\"sub/where.cgi\"", ""},
        {"in capitals", "virtual=\"sub/WHERE.CGI\"", ""},
        {"with a trailing dot", "virtual=\"sub/where.cgi.\"", ""},
        {"with a backslash", "virtual=\"sub\\where.cgi\"", ""},
        {"by abspath= with backslashes", "abspath=\"" + windows_path(installation.htdocs() + "/sub/where.cgi") + "\"",
         ""},
        {"protected file with a backslash", "virtual=\"private\\secret.txt\"", ""},
        {"plain file, the control", "virtual=\"data.txt\"", "static text"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        installation.add_page("include-" + std::to_string(i) + ".shtml",
                              "A<!--#include " + cases[i].include + " -->B");
    }
    AgentProcess agent(installation, site.port);
    ASSERT_TRUE(agent.running());

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const size_t log_before = installation.log().size();
        HttpReply reply = get_closing(site.port, "/include-" + std::to_string(i) + ".shtml");
        EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 600);
        // Not compared with EXPECT_EQ, which would print a whole executable.
        EXPECT_TRUE(reply.body == "A" + c.inserted + "B")
            << reply.body.size() << " bytes: " << reply.raw.substr(0, 300);
        const std::string added = installation.log().substr(log_before);
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), c.inserted.empty() ? 1 : 0) << added;
    }
}

// A page that includes itself five times over: without a stop each level's
// includes would each go on to the depth limit, 5^6 of them logging a line
// each, a minute's work under Wine.  The page stops where it first reaches
// the limit, with one line in the log, and the agent serves on.
TEST(WindowsAgentTest, SelfIncludingPageStopsAtTheDepthLimit) {
    WindowsInstallation site;
    Installation& installation = site.installation;
    const std::string include = "<!--#include virtual=\"five.shtml\" -->";
    installation.add_page("five.shtml",
                          "[" + include + "|" + include + "|" + include + "|" + include + "|" + include + "]");
    installation.add_page("data.txt", "static text");
    AgentProcess agent(installation, site.port);
    ASSERT_TRUE(agent.running());

    HttpReply page = get_closing(site.port, "/five.shtml");
    EXPECT_EQ(page.status, 200) << page.raw.substr(0, 600);
    EXPECT_EQ(page.body.find('['), 0u) << page.raw.substr(0, 600);
    EXPECT_EQ(page.body.find('|'), std::string::npos) << page.raw.substr(0, 600);
    const std::string log = installation.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log.size() << " bytes:\n" << log.substr(0, 600);
    EXPECT_NE(log.find("SSI #include level is too deep"), std::string::npos) << log.substr(0, 600);
    EXPECT_EQ(get_closing(site.port, "/data.txt").body, "static text");
}

TEST(WindowsAgentTest, MenuHasItsThreeLinesAndExitEndsTheAgent) {
    WindowsInstallation site("tavro-win-", "TavroAgentMenuProbe.exe");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    ASSERT_EQ(run_helper("menu-exit"), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(port_accepts("127.0.0.1", site.port));
    EXPECT_EQ(read_file(site.installation.bin_dir() + "/menu-lines.txt"),
              "102 grayed Tavro Agent\r\n102 separator \r\n101 enabled Exit\r\n");
    EXPECT_EQ(site.installation.log(), "");
}

// The same library code as on Linux: after one request, and once its start
// is over, the agent's Windows threads sleep until something comes for them.
// Counted as on Linux, on the Linux threads of the process Wine runs it in
// (Wine's server and its other processes are not the agent's).  The idle
// agent still ends on Exit.
TEST(WindowsAgentTest, IdleAgentsThreadsSleepUntilAskedAndExitStillEndsIt) {
    WindowsInstallation site("tavro-win-", "TavroAgentMenuProbe.exe");
    site.installation.add_page("data.txt", "static text");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());
    EXPECT_EQ(http_get(site.port, "/data.txt").body, "static text");

    const Wakeups settling = wait_until_quiet(agent.pid(), 1000, GENEROUS_MS);
    EXPECT_EQ(settling.total, 0) << "never a second without a wake-up; the last:\n" << settling.per_thread;
    const Wakeups idle = fewest_wakeups(agent.pid(), 3000, 3);
    EXPECT_LE(idle.total, 2) << "wake-ups in each of three 3 s windows of idleness; the fewest:\n" << idle.per_thread;

    ASSERT_EQ(run_helper("menu-exit"), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(WindowsAgentTest, StartupFailuresExitWithOneAndLogTheirEntryInCrLf) {
    struct Case {
        const char* what;
        std::function<void(WindowsInstallation&)> prepare;
        std::function<std::string(const WindowsInstallation&)> entry;
        const char* library_line;  // a line of the HTTP library's that comes first, or ""
        bool hold_port;
    };
    const Case cases[] = {
        // The library's line gives the socket error's own text, not errno's.
        {"port taken", [](WindowsInstallation&) {},
         [](const WindowsInstallation& s) {
             return "Failed to start Agent. The port[127.0.0.1:" + std::to_string(s.port) +
                    "] is used by another application.";
         },
         ": 10048 (Address already in use)\r\n", true},
        {"document folder missing", [](WindowsInstallation& s) { fs::remove_all(s.installation.htdocs()); },
         [](const WindowsInstallation& s) {
             return "Invalid root directory: [" + windows_path(s.installation.bin_dir()) +
                    "\\.\\htdocs]: No such file or directory";
         },
         "", false},
        {"configuration file broken",
         [](WindowsInstallation& s) { write_file(s.installation.config_path(), "<config><Field"); },
         [](const WindowsInstallation&) { return std::string("Can't load xml"); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowsInstallation site;
        std::optional<PortHolder> holder;
        if (c.hold_port) holder.emplace(site.port);
        c.prepare(site);
        AgentProcess agent(site.installation, -1);
        EXPECT_EQ(agent.wait_exit(), 1);

        std::string log = site.installation.log();
        size_t entry_start = log.rfind("[20");
        ASSERT_NE(entry_start, std::string::npos) << log;
        std::string entry = log.substr(entry_start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(entry, match, AGENT_ENTRY_CRLF)) << entry;
        EXPECT_EQ(match[1].str(), c.entry(site));
        if (*c.library_line != '\0') {
            EXPECT_NE(log.substr(0, entry_start).find(c.library_line), std::string::npos) << log;
        } else {
            EXPECT_EQ(entry_start, 0u) << "one entry only: " << log;
        }
        EXPECT_EQ(run_helper("tray-shown"), 1) << "no icon was ever added";
    }
}

TEST(WindowsAgentTest, NonAsciiInstallationFolderServesRunsCgiAndLogs) {
    WindowsInstallation site("tavro-win-\xc3\x9c" "ber-");
    Installation& installation = site.installation;
    installation.add_page("data.txt", "static text");
    AgentProcess agent(installation, site.port);
    ASSERT_TRUE(agent.running());
    EXPECT_EQ(http_get(site.port, "/data.txt").body, "static text");
    EXPECT_EQ(get_closing(site.port, "/sub/where.cgi").status, 200);

    // A second copy fails on the taken port: the library's line and the
    // agent's entry both reach the log under the non-ASCII folder.
    AgentProcess second(installation, -1);
    EXPECT_EQ(second.wait_exit(), 1);
    std::string log = installation.log();
    EXPECT_NE(log.find("cannot bind to 127.0.0.1:" + std::to_string(site.port)), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] Failed to start Agent."), std::string::npos) << log;

    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(WindowsAgentTest, CgiProgramStillRunningEndsWithTheAgent) {
    WindowsInstallation site;
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    // The program answers, then never ends.
    HttpReply reply;
    {
        ClientConnection client(site.port);
        ASSERT_TRUE(client.send_bytes("GET /sub/where.cgi?stay HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        reply = parse_reply(receive_through_head(client));
    }
    const std::string pid = reply.header("x-process-id");
    ASSERT_FALSE(pid.empty()) << reply.raw;
    EXPECT_EQ(run_helper("wait-gone " + pid), 1) << "the program is still running while the agent is";

    EXPECT_EQ(agent.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(run_helper("wait-gone " + pid), 0);
}

// WM_CLOSE while the agent still waits for a program that never ends: the
// stop ends the program after its grace instead of waiting for it.
TEST(WindowsAgentTest, WmCloseWithANeverEndingCgiRequestInFlightStopsTheAgent) {
    WindowsInstallation site;
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    ClientConnection client(site.port);
    ASSERT_TRUE(client.send_bytes("GET /sub/where.cgi?stay HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    HttpReply reply = parse_reply(receive_through_head(client));
    const std::string pid = reply.header("x-process-id");
    ASSERT_FALSE(pid.empty()) << reply.raw;

    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(agent.wait_exit(20000), 0);
    EXPECT_FALSE(port_accepts("127.0.0.1", site.port));
    EXPECT_EQ(run_helper("wait-gone " + pid), 0);
}

// An SSI page's #exec command that never ends does not hold Exit, and
// ends with the agent.
TEST(WindowsAgentTest, WmCloseWithANeverEndingSsiCommandInFlightStopsTheAgent) {
    WindowsInstallation site;
    // The helper answers as a CGI program would and then stays; the tag's
    // text may hold no '"' and no '>', so cmd.exe sets its query.
    site.installation.add_page("stays.shtml", "A<!--#exec \"set QUERY_STRING=stay&& " +
                                                  windows_path(site.installation.htdocs() + "/sub/where.cgi") +
                                                  "\" -->B");
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    ClientConnection client(site.port);
    ASSERT_TRUE(client.send_bytes("GET /stays.shtml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string seen;
    while (seen.find("X-Process-Id: ") == std::string::npos || seen.find("\r\n", seen.find("X-Process-Id: ")) ==
                                                                  std::string::npos) {
        const std::string more = client.receive(1, GENEROUS_MS);
        ASSERT_FALSE(more.empty()) << "no command output in: " << seen;
        seen += more;
    }
    const size_t at = seen.find("X-Process-Id: ") + 14;
    const std::string pid = seen.substr(at, seen.find("\r\n", at) - at);

    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(agent.wait_exit(20000), 0);
    EXPECT_EQ(run_helper("wait-gone " + pid), 0);
}

// A request made while one CGI request per worker holds it, from ten new
// connections that each send `raw`.
struct AllWorkersHeld {
    explicit AllWorkersHeld(int agent_port) : port(agent_port) {}
    void connect_all(const std::string& raw) {
        for (int i = 0; i < 10; ++i) {
            clients.push_back(std::make_unique<ClientConnection>(port));
            EXPECT_TRUE(clients.back()->send_bytes(raw));
        }
        already.resize(clients.size());
    }
    HttpReply ordinary_request() const {
        return get_closing(port, "/data.txt");
    }
    // The rest of each client's reply after what `already` holds of it,
    // read from all of them at once.
    std::vector<HttpReply> replies() {
        std::vector<std::future<std::string>> rest;
        for (auto& client : clients) {
            rest.push_back(std::async(std::launch::async, [&client] { return client->receive(SIZE_MAX, GENEROUS_MS); }));
        }
        std::vector<HttpReply> all;
        for (size_t i = 0; i < clients.size(); ++i) all.push_back(parse_reply(already[i] + rest[i].get()));
        return all;
    }

    int port;
    std::vector<std::unique_ptr<ClientConnection>> clients;
    std::vector<std::string> already;
};

// Programs that write about 120 KB to standard error before their reply,
// more than a pipe holds: a request made meanwhile is served, each program's
// reply arrives and its standard error reaches the log.
TEST(WindowsAgentTest, CgiProgramsFloodingStandardErrorLeaveTheAgentServing) {
    WindowsInstallation site;
    Installation& installation = site.installation;
    installation.add_page("data.txt", "static text");
    AgentProcess agent(installation, site.port);
    ASSERT_TRUE(agent.running());

    AllWorkersHeld held(site.port);
    held.connect_all("GET /sub/where.cgi?stderr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(held.ordinary_request().body, "static text");
    std::vector<HttpReply> replies = held.replies();
    const std::string log = installation.log();
    for (const HttpReply& reply : replies) {
        // The library's own lines in the log say why a program did not start.
        EXPECT_EQ(reply.status, 200) << reply.raw << "\nthe log, less the programs' standard error:\n"
                                     << lines_not_containing(log, "stderr-line-");
        EXPECT_EQ(reply.body.substr(0, reply.body.find('\n')), windows_path(installation.htdocs() + "/sub"));
    }
    EXPECT_NE(log.find("stderr-line-0 "), std::string::npos) << log.substr(0, 2000);

    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
}

// Clients that trickle a body of 1000000 bytes one byte at a time to a
// program that reads it: a request made meanwhile is served, the clients get
// a 408 once the request timeout (30 s) has passed, and the programs end.
TEST(WindowsAgentTest, TrickledBodiesEndWithinTheRequestTimeout) {
    WindowsInstallation site;
    Installation& installation = site.installation;
    installation.add_page("data.txt", "static text");
    AgentProcess agent(installation, site.port);
    ASSERT_TRUE(agent.running());
    auto noted_pids = [&] {
        std::vector<std::string> pids;
        for (const auto& entry : fs::directory_iterator(installation.htdocs() + "/sub")) {
            if (entry.path().extension() == ".pid") pids.push_back(entry.path().stem().string());
        }
        return pids;
    };

    AllWorkersHeld held(site.port);
    held.connect_all("POST /sub/where.cgi?sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx");
    ASSERT_TRUE(wait_until([&] { return noted_pids().size() == held.clients.size(); }, GENEROUS_MS));
    auto ordinary = std::async(std::launch::async, [&] { return held.ordinary_request(); });
    // A client stops trickling once its reply has begun.
    while (ordinary.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        for (size_t i = 0; i < held.clients.size(); ++i) {
            held.already[i] += held.clients[i]->receive(SIZE_MAX, 0);
            if (held.already[i].empty()) held.clients[i]->send_bytes("x");
        }
    }
    EXPECT_EQ(ordinary.get().body, "static text");
    for (const HttpReply& reply : held.replies()) EXPECT_EQ(reply.status, 408) << reply.raw;
    for (const std::string& pid : noted_pids()) EXPECT_EQ(run_helper("wait-gone " + pid), 0) << pid;

    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
}

// The same bodies as on Linux, through Windows' own pipes (peeked at, stdin
// non-blocking, a closed stdin reported as ERROR_NO_DATA): the helper's plain
// answer, which never reads its input, is passed on, and "cat" gets the
// whole body in and its whole reply out.
TEST(WindowsAgentTest, CgiProgramsGetTheirRepliesPassedOnWhateverTheyDoWithTheirInput) {
    WindowsInstallation site;
    AgentProcess agent(site.installation, site.port);
    ASSERT_TRUE(agent.running());

    struct Case {
        const char* what;
        const char* target;
        size_t body_size;
        bool echoed;  // else the reply is the helper's folder
    };
    const Case cases[] = {
        {"program that answers without reading its input, 1 MB", "/sub/where.cgi", 1000000, false},
        {"filter, 200 KB", "/sub/where.cgi?cat", 200000, true},
        {"filter, 10 MB", "/sub/where.cgi?cat", 10000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = mixed_bytes(c.body_size);
        const std::string body = c.echoed ? "Content-Type: application/octet-stream\r\n\r\n" + data : data;
        HttpReply reply = http_post_while_reading(site.port, c.target, body, GENEROUS_MS);
        EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
        if (c.echoed) {
            EXPECT_EQ(reply.body.size(), data.size());
            EXPECT_TRUE(reply.body == data) << "the body came back changed";
        } else {
            EXPECT_EQ(reply.body.substr(0, reply.body.find('\n')), windows_path(site.installation.htdocs() + "/sub"));
        }
    }
    EXPECT_EQ(site.installation.log(), "");

    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
}

// The notices file both installers put in the installation folder: the
// committed one with CR LF line ends, holding every line of the libraries'
// notices as their own sources word them (CivetWeb's licence and those of
// its MD5 and SHA-1 code, TinyXML's header), so that it cannot fall behind a
// newer source package.
void expect_library_notices(const std::string& installed_path) {
    const std::string installed = read_file(installed_path);
    ASSERT_FALSE(installed.empty()) << installed_path;
    std::string text = std::regex_replace(installed, std::regex("\r\n"), "\n");
    EXPECT_EQ(text.find('\r'), std::string::npos) << "CR LF line ends";
    EXPECT_EQ(text, read_file(std::string(TAVRO_SOURCE_DIR) + "/packaging/windows/THIRD-PARTY-NOTICES.txt"));

    auto trimmed = [](const std::string& line) {
        const size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    };
    std::set<std::string> notice_lines;
    std::istringstream notices(text);
    for (std::string line; std::getline(notices, line);) notice_lines.insert(trimmed(line));
    // The lines of `path` from the first holding `from` to the first after it holding `to`.
    auto source_lines = [&](const std::string& path, const std::string& from, const std::string& to) {
        std::vector<std::string> lines;
        std::istringstream source(read_file(std::string(TAVRO_DEPS_DIR) + "/" + path));
        bool inside = false;
        for (std::string line; std::getline(source, line);) {
            if (!inside && line.find(from) == std::string::npos) continue;
            if (inside && line.find(to) != std::string::npos) break;
            inside = true;
            lines.push_back(line);
        }
        EXPECT_FALSE(lines.empty()) << path;
        return lines;
    };
    std::vector<std::string> expected;
    for (std::string line : source_lines("civetweb/LICENSE.md", "Civetweb License", "Lua License")) {
        if (line.rfind(">", 0) != 0) continue;
        // Quoted in Markdown, the developers' line with a link to their list.
        line = std::regex_replace(line.substr(1), std::regex(R"( \(\[[^\]]*\]\([^)]*\)\))"), "");
        expected.push_back(line);
    }
    for (const std::string& line : source_lines("civetweb/src/md5.inl", "Copyright (C) 1999", "*/"))
        expected.push_back(line);
    for (const std::string& line : source_lines("civetweb/src/sha1.inl", "SHA-1 in C", "----"))
        expected.push_back(line);
    for (const std::string& line : source_lines("tinyxml/tinyxml.h", "www.sourceforge.net", "*/"))
        expected.push_back(line);
    std::string missing;
    for (const std::string& line : expected) {
        if (!trimmed(line).empty() && notice_lines.count(trimmed(line)) == 0) missing += trimmed(line) + "\n";
    }
    EXPECT_EQ(missing, "") << "lines of the libraries' notices missing from " << installed_path;
}

TEST(WindowsInstallerTest, SilentInstallServesThenUninstallStopsTheAgentAndKeepsLogAndData) {
    struct TemporaryFolder {
        std::string path = (fs::temp_directory_path() / "tavro-setup-XXXXXX").string();
        TemporaryFolder() {
            if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        }
        ~TemporaryFolder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } root;
    const std::string folder = root.path + "/TavroAgent";
    const std::string start_menu =
        std::string(TAVRO_WINE_PREFIX) + "/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavro Agent";

    // Wine's icacls changes no rights; Wine's trace of the processes it
    // starts shows that the installer runs it, and with what.
    std::string setup_output = output_of("WINEDEBUG=-all,trace+process " + WINE + " " + TAVRO_WIN64_DIR +
                                         "/TavroAgentSetup.exe /S '/D=" + windows_path(folder) + "'; echo exit=$?");
    ASSERT_NE(setup_output.find("exit=0"), std::string::npos) << setup_output;
    // The trace writes each backslash and quote of a command line with a backslash before it.
    auto traced = [](const std::string& path) {
        return std::regex_replace(windows_path(path), std::regex(R"(\\)"), R"(\\)");
    };
    // In this order: the log file goes to the Administrators group, then the
    // Users group may write in the folder but delete nothing.
    const std::string icacls_arguments[] = {
        traced(folder + "/log/Durnel.log") + R"(\" /setowner *S-1-5-32-544)",
        traced(folder + "/log") + R"(\" /grant:r *S-1-5-32-545:(OI)(CI)(RX,WD,AD))",
    };
    // The trace shows a process start more than once: each command's first.
    std::vector<std::string> icacls_started;
    std::istringstream trace(setup_output);
    for (std::string line; std::getline(trace, line);) {
        if (line.find("NtCreateUserProcess") == std::string::npos ||
            line.find(R"(system32\\icacls.exe)") == std::string::npos) {
            continue;
        }
        for (const std::string& arguments : icacls_arguments) {
            if (line.find(arguments) != std::string::npos &&
                std::find(icacls_started.begin(), icacls_started.end(), arguments) == icacls_started.end()) {
                icacls_started.push_back(arguments);
            }
        }
    }
    EXPECT_EQ(icacls_started, std::vector<std::string>(std::begin(icacls_arguments), std::end(icacls_arguments)))
        << "the installer sets the log's rights:\n" << setup_output;
    for (const char* installed : {"bin/TavroAgent.exe", "bin/htdocs/index.html", "bin/htdocs/hello.cgi",
                                  "bin/htdocs/private/.htpasswd", "data/config/rt.xml", "Uninstall.exe"}) {
        EXPECT_TRUE(fs::exists(folder + "/" + installed)) << installed;
    }
    expect_library_notices(folder + "/THIRD-PARTY-NOTICES.txt");
    EXPECT_TRUE(fs::is_regular_file(folder + "/log/Durnel.log")) << "the installer creates the log file";
    EXPECT_EQ(read_file(folder + "/log/Durnel.log"), "");
    EXPECT_TRUE(fs::exists(start_menu + "/Tavro Agent.lnk"));
    EXPECT_EQ(read_file(folder + "/data/config/rt.xml"), read_file(std::string(TAVRO_SOURCE_DIR) + "/demo/rt.xml"));

    // A start-up failure of the installed agent reaches the installation's log.
    write_file(folder + "/data/config/rt.xml", "<config><Field");
    EXPECT_EQ(exit_code_of("timeout 60 " + WINE + " '" + folder + "/bin/TavroAgent.exe'"), 1);
    EXPECT_NE(read_file(folder + "/log/Durnel.log").find("[ERROR] Can't load xml\r\n"), std::string::npos)
        << read_file(folder + "/log/Durnel.log");

    // The installed agent on a free port instead of the default one.
    int port = free_port();
    write_file(folder + "/data/config/rt.xml", config_with_listen_spec("127.0.0.1:" + std::to_string(port)));
    int agent_exit = -1;
    // Bounded, so that an agent the uninstaller fails to stop cannot hold the test.
    std::thread agent([&] { agent_exit = exit_code_of("timeout 60 " + WINE + " '" + folder + "/bin/TavroAgent.exe'"); });
    EXPECT_TRUE(wait_for_port("127.0.0.1", port, 10000));
    // The demo site as installed: its first page, and its CGI program, the
    // Windows build, greeting with the name escaped.  The whole site is
    // walked by the Linux demo site test.  Empty pairs before the name,
    // silently passed over.
    EXPECT_EQ(http_get(port, "/").body, read_file(std::string(TAVRO_SOURCE_DIR) + "/demo/htdocs/index.html"));
    HttpReply greeting = get_closing(port, "/hello.cgi?" + std::string(300, '&') + "name=%3Cscript%3E");
    EXPECT_EQ(greeting.status, 200) << greeting.raw;
    EXPECT_NE(greeting.body.find("<h2>Hello, &lt;script&gt;!</h2>"), std::string::npos) << greeting.body;
    EXPECT_EQ(read_file(folder + "/log/Durnel.log").find("stderr"), std::string::npos)
        << read_file(folder + "/log/Durnel.log");

    // The uninstaller runs from a copy of itself and returns at once.
    EXPECT_EQ(exit_code_of(WINE + " '" + folder + "/Uninstall.exe' /S"), 0);
    agent.join();
    EXPECT_EQ(agent_exit, 0) << "stopped as by Exit";
    // The uninstaller's copy goes on after it returned: wait for what it removes.
    EXPECT_TRUE(wait_until(
        [&] {
            return !fs::exists(folder + "/bin") && !fs::exists(folder + "/Uninstall.exe") && !fs::exists(start_menu);
        },
        60000))
        << "bin/, Uninstall.exe and the Start-menu folder are gone";
    EXPECT_TRUE(fs::exists(folder + "/log"));
    EXPECT_TRUE(fs::exists(folder + "/data/config/rt.xml"));
}

// The NSIS installer silently into a folder of its own (/D=), over an
// earlier installation, and its uninstaller.
class WindowsSetupTest : public ::testing::Test {
protected:
    const std::string setup = std::string(TAVRO_WIN64_DIR) + "/TavroAgentSetup.exe";
    std::string root = (fs::temp_directory_path() / "tavro-setup-XXXXXX").string();
    std::string folder;

    void SetUp() override {
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        folder = root + "/TavroAgent";
    }
    void TearDown() override {
        if (fs::exists(folder + "/Uninstall.exe")) uninstall();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    int install(const std::string& setup_exe, const std::string& options = "") {
        return exit_code_of(WINE + " '" + setup_exe + "' /S " + options + " '/D=" + windows_path(folder) + "'");
    }
    // The uninstaller runs from a copy of itself and returns at once; the
    // copy is done once it has removed the uninstall entry, its last step.
    bool uninstall() {
        if (exit_code_of(WINE + " '" + folder + "/Uninstall.exe' /S") != 0) return false;
        return wait_until(
            [&] {
                return exit_code_of(WINE + " reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                           "TavroAgent'") != 0;
            },
            60000);
    }
    bool starts_at_log_on() {
        return output_of(WINE + " reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' /v 'Tavro Agent'")
                   .find("TavroAgent.exe") != std::string::npos;
    }
};

// An upgrade replaces the older version's files and removes those the new
// one no longer has; the uninstaller removes what the installer put there.
// Neither touches what the user added, also inside the demo's folders, and
// a folder holding such files stays.
TEST_F(WindowsSetupTest, UpgradeAndUninstallRemoveOnlyWhatTheSetupInstalled) {
    const std::string older_tree = root + "/older-tree";
    fs::copy(std::string(TAVRO_WIN64_DIR) + "/installation", older_tree, fs::copy_options::recursive);
    const std::string older_site = older_tree + "/" TAVRO_LAYOUT_DOCUMENT_DIR;
    write_file(older_site + "/index.html", "the older front page");
    write_file(older_site + "/older-only.html", "gone with the older version");
    write_file(older_site + "/files/older-only.txt", "gone with the older version");
    const std::string older_setup = root + "/older-setup.exe";
    ASSERT_EQ(exit_code_of(std::string(TAVRO_SOURCE_DIR) + "/packaging/windows/build-setup.sh amd64 " + older_tree +
                           " " + TAVRO_WIN64_DIR + "/installation_layout.json " + TAVRO_SOURCE_DIR + " " +
                           older_setup),
              0);

    ASSERT_EQ(install(older_setup, "/LOGON"), 0);
    ASSERT_EQ(read_file(folder + "/bin/htdocs/index.html"), "the older front page");
    const std::map<std::string, std::string> added = {
        {"bin/htdocs/mine.html", "a page of the user's"},
        {"bin/htdocs/mysite/index.html", "a site of the user's"},
        {"bin/htdocs/files/mine.txt", "a file of the user's among the demo's"},
    };
    for (const auto& [path, content] : added) write_file(folder + "/" + path, content);

    ASSERT_EQ(install(setup), 0);
    for (const auto& [path, content] : added) EXPECT_EQ(read_file(folder + "/" + path), content) << path;
    EXPECT_EQ(read_file(folder + "/bin/htdocs/index.html"),
              read_file(std::string(TAVRO_SOURCE_DIR) + "/demo/htdocs/index.html"));
    EXPECT_FALSE(fs::exists(folder + "/bin/htdocs/older-only.html"));
    EXPECT_FALSE(fs::exists(folder + "/bin/htdocs/files/older-only.txt"));
    EXPECT_TRUE(starts_at_log_on()) << "a silent upgrade keeps the start at log-on";
    expect_library_notices(folder + "/THIRD-PARTY-NOTICES.txt");

    ASSERT_TRUE(uninstall());
    for (const auto& [path, content] : added) EXPECT_EQ(read_file(folder + "/" + path), content) << path;
    for (const char* installed : {"bin/TavroAgent.exe", "bin/htdocs/index.html", "bin/htdocs/hello.cgi",
                                  "bin/htdocs/files/data.csv", "bin/htdocs/private", "THIRD-PARTY-NOTICES.txt"}) {
        EXPECT_FALSE(fs::exists(folder + "/" + installed)) << installed;
    }
    EXPECT_FALSE(starts_at_log_on());
    EXPECT_TRUE(fs::exists(folder + "/data/config/rt.xml"));
    EXPECT_TRUE(fs::exists(folder + "/log/Durnel.log"));
}

// The finish page's "Run Tavro Agent", for a silent installation: /RUN.  The
// agent goes on serving after the setup has ended.  An rt.xml already there
// is kept, so it gets a free port.
TEST_F(WindowsSetupTest, SilentInstallWithRunLeavesTheAgentRunning) {
    const int port = free_port();
    write_file(folder + "/data/config/rt.xml", config_with_listen_spec("127.0.0.1:" + std::to_string(port)));
    ASSERT_EQ(install(setup, "/RUN"), 0);
    ASSERT_TRUE(wait_for_port("127.0.0.1", port, 30000));
    EXPECT_EQ(http_get(port, "/").body, read_file(std::string(TAVRO_SOURCE_DIR) + "/demo/htdocs/index.html"));
    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_TRUE(wait_until([&] { return !port_accepts("127.0.0.1", port); }, 30000));
}

// The Windows Installer package, TavroAgent-x64.msi, installed per machine by
// Wine's msiexec into C:\Program Files\Tavro Agent of the test prefix.
class WindowsMsiTest : public ::testing::Test {
protected:
    const std::string msi = std::string(TAVRO_WIN64_DIR) + "/TavroAgent-x64.msi";
    const std::string folder = std::string(TAVRO_WINE_PREFIX) + "/drive_c/Program Files/Tavro Agent";
    // Wine's msiexec puts the entries of a per-machine package into the
    // user's Start menu: it does not switch ProgramMenuFolder to All Users.
    const std::string start_menu = std::string(TAVRO_WINE_PREFIX) + "/drive_c/users/" + getpwuid(getuid())->pw_name +
                                   "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tavro Agent";
    std::string scratch = (fs::temp_directory_path() / "tavro-msi-XXXXXX").string();

    // An earlier run that failed half-way may have left a package installed
    // (the new one then upgrades it) and, in any case, kept data\ and log\.
    void SetUp() override {
        ASSERT_NE(mkdtemp(scratch.data()), nullptr);
        fs::remove_all(folder);
    }
    void TearDown() override {
        exit_code_of(WINE + " msiexec /x '" + windows_path(msi) + "' /qn");
        fs::remove_all(folder);
        fs::remove_all(scratch);
    }

    int msiexec(const std::string& arguments) { return exit_code_of(WINE + " msiexec " + arguments + " /qn"); }

    // The installed packages named Tavro Agent, product code -> version, from
    // the uninstall entries Windows Installer writes (the NSIS installer's
    // own entry, "TavroAgent", is not a product code).
    std::map<std::string, std::string> installed_products() {
        std::map<std::string, std::string> versions;
        std::istringstream listing(
            output_of(WINE + " reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall' /s"));
        std::string key, name, version;
        auto note = [&] {
            if (name == "Tavro Agent" && key.find("\\{") != std::string::npos)
                versions[key.substr(key.rfind('\\') + 1)] = version;
            name.clear();
            version.clear();
        };
        const std::regex value(R"(\s+(DisplayName|DisplayVersion)\s+REG_SZ\s+(.*?)\r?)");
        for (std::string line; std::getline(listing, line);) {
            std::smatch match;
            if (line.rfind("HKEY_", 0) == 0) {
                note();
                key = line.substr(0, line.find_last_not_of("\r") + 1);
            } else if (std::regex_match(line, match, value)) {
                (match[1] == "DisplayName" ? name : version) = match[2];
            }
        }
        note();
        return versions;
    }

    std::string logon_start_entry() {
        return output_of(WINE +
                         " reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' /v 'Tavro Agent'");
    }

    // The installed agent on a free port, bounded so that an agent the
    // package fails to close cannot hold the test (it then ends with 124).
    struct RunningAgent {
        int port = free_port();
        int exit_code = -1;
        std::thread thread;
        explicit RunningAgent(const std::string& installation) {
            write_file(installation + "/data/config/rt.xml",
                       config_with_listen_spec("127.0.0.1:" + std::to_string(port)));
            thread = std::thread([this, installation] {
                exit_code = exit_code_of("timeout 60 " + WINE + " '" + installation + "/bin/TavroAgent.exe'");
            });
        }
        int wait_exit() {
            if (thread.joinable()) thread.join();
            return exit_code;
        }
        ~RunningAgent() { wait_exit(); }
    };
};

TEST_F(WindowsMsiTest, SilentInstallServesAndRemovalClosesTheAgentAndKeepsLogAndData) {
    // Wine's icacls changes no rights; its trace of the processes started
    // shows that the package runs it, and with what.
    std::string install_output = output_of("WINEDEBUG=-all,trace+process " + WINE + " msiexec /i '" +
                                           windows_path(msi) + "' /qn AUTOSTART=1; echo exit=$?");
    ASSERT_NE(install_output.find("exit=0"), std::string::npos) << install_output.substr(0, 4000);
    // In this order: the log file goes to the Administrators group, then the
    // Users group may write in the folder but delete nothing.
    const size_t owner_set = install_output.find(
        R"(cmdline L"\"C:\\windows\\system32\\icacls.exe\" \"C:\\Program Files\\Tavro Agent\\log\\Durnel.log\" /setowner *S-1-5-32-544")");
    const size_t rights_granted = install_output.find(
        R"x(cmdline L"\"C:\\windows\\system32\\icacls.exe\" \"C:\\Program Files\\Tavro Agent\\log\" /grant:r *S-1-5-32-545:(OI)(CI)(RX,WD,AD)")x");
    EXPECT_NE(owner_set, std::string::npos) << "the package gives the log file to the Administrators group";
    EXPECT_NE(rights_granted, std::string::npos) << "the package lets the Users group write the log folder";
    EXPECT_LT(owner_set, rights_granted);

    for (const char* installed :
         {"bin/TavroAgent.exe", "bin/htdocs/index.html", "bin/htdocs/files/data.csv", "data/config/rt.xml"}) {
        EXPECT_TRUE(fs::exists(folder + "/" + installed)) << installed;
    }
    EXPECT_TRUE(fs::is_regular_file(folder + "/log/Durnel.log")) << "the package creates the log file";
    EXPECT_EQ(read_file(folder + "/log/Durnel.log"), "");
    EXPECT_EQ(read_file(folder + "/bin/htdocs/hello.cgi"), read_file(std::string(TAVRO_WIN64_DIR) + "/hello.cgi"))
        << "the demo site's CGI program is the one built for Windows";
    EXPECT_EQ(read_file(folder + "/data/config/rt.xml"), read_file(std::string(TAVRO_SOURCE_DIR) + "/demo/rt.xml"));
    EXPECT_TRUE(fs::exists(start_menu + "/Tavro Agent.lnk"));
    EXPECT_NE(logon_start_entry().find(R"("C:\Program Files\Tavro Agent\bin\TavroAgent.exe")"), std::string::npos)
        << logon_start_entry();
    EXPECT_EQ(installed_products().size(), 1u);
    expect_library_notices(folder + "/THIRD-PARTY-NOTICES.txt");

    RunningAgent agent(folder);
    ASSERT_TRUE(wait_for_port("127.0.0.1", agent.port, 10000));
    EXPECT_EQ(http_get(agent.port, "/index.html").body,
              read_file(std::string(TAVRO_SOURCE_DIR) + "/demo/htdocs/index.html"));
    const std::string edited_configuration = read_file(folder + "/data/config/rt.xml");
    write_file(folder + "/log/Durnel.log", "an earlier entry\r\n");

    EXPECT_EQ(msiexec("/x '" + windows_path(msi) + "'"), 0);
    EXPECT_EQ(agent.wait_exit(), 0) << "closed as by Exit before its files went";
    EXPECT_FALSE(fs::exists(folder + "/bin"));
    EXPECT_FALSE(fs::exists(folder + "/THIRD-PARTY-NOTICES.txt"));
    EXPECT_FALSE(fs::exists(start_menu));
    EXPECT_EQ(logon_start_entry().find("TavroAgent.exe"), std::string::npos) << logon_start_entry();
    EXPECT_TRUE(installed_products().empty());
    EXPECT_EQ(read_file(folder + "/data/config/rt.xml"), edited_configuration);
    EXPECT_EQ(read_file(folder + "/log/Durnel.log").rfind("an earlier entry\r\n", 0), 0u);
}

TEST_F(WindowsMsiTest, NewerPackageReplacesTheOlderOneClosesItsAgentAndKeepsConfigurationAndLogOnStart) {
    // The older package: version 0.0.1 of the same product, with a page of
    // its own and a changed front page.
    const std::string older_tree = scratch + "/installation";
    fs::copy(std::string(TAVRO_WIN64_DIR) + "/installation", older_tree, fs::copy_options::recursive);
    const std::string older_site = older_tree + "/" TAVRO_LAYOUT_DOCUMENT_DIR;
    write_file(older_site + "/index.html", "the older front page");
    write_file(older_site + "/older-only.html", "gone with the older version");
    const std::string older_msi = scratch + "/older.msi";
    ASSERT_EQ(exit_code_of(std::string(TAVRO_SOURCE_DIR) + "/packaging/windows/build-msi.sh x64 0.0.1 " +
                           older_tree + " " + TAVRO_WIN64_DIR + "/installation_layout.json " + TAVRO_WIN64_DIR +
                           "/TavroAgentClose.dll " + TAVRO_SOURCE_DIR + " " + older_msi),
              0);
    const std::string newer_version =
        std::regex_replace(output_of("msiinfo export '" + msi + "' Property | grep '^ProductVersion'"),
                           std::regex(R"(ProductVersion\t|\s)"), "");

    ASSERT_EQ(msiexec("/i '" + windows_path(older_msi) + "' AUTOSTART=1"), 0);
    RunningAgent agent(folder);
    const std::string edited_configuration = read_file(folder + "/data/config/rt.xml");
    write_file(folder + "/log/Durnel.log", "an entry of the older version\r\n");
    ASSERT_TRUE(wait_for_port("127.0.0.1", agent.port, 10000));
    EXPECT_EQ(http_get(agent.port, "/older-only.html").status, 200);
    write_file(folder + "/bin/htdocs/mysite/mine.html", "a page of the user's");

    EXPECT_EQ(msiexec("/i '" + windows_path(msi) + "'"), 0);
    EXPECT_EQ(agent.wait_exit(), 0) << "closed as by Exit before its files were replaced";
    std::map<std::string, std::string> products = installed_products();
    ASSERT_EQ(products.size(), 1u) << "the older package was removed";
    EXPECT_EQ(products.begin()->second, newer_version);
    EXPECT_EQ(read_file(folder + "/bin/htdocs/index.html"),
              read_file(std::string(TAVRO_SOURCE_DIR) + "/demo/htdocs/index.html"));
    EXPECT_FALSE(fs::exists(folder + "/bin/htdocs/older-only.html"));
    EXPECT_EQ(read_file(folder + "/bin/htdocs/mysite/mine.html"), "a page of the user's");
    EXPECT_EQ(read_file(folder + "/data/config/rt.xml"), edited_configuration) << "rt.xml is never overwritten";
    EXPECT_EQ(read_file(folder + "/log/Durnel.log").rfind("an entry of the older version\r\n", 0), 0u)
        << "nor is the log";
    EXPECT_TRUE(fs::exists(start_menu + "/Tavro Agent.lnk"));
    EXPECT_NE(logon_start_entry().find("TavroAgent.exe"), std::string::npos)
        << "the start at log-on is kept without AUTOSTART given again";

    // The upgraded agent runs with the kept configuration.
    RunningAgent upgraded(folder);
    ASSERT_TRUE(wait_for_port("127.0.0.1", upgraded.port, 10000));
    EXPECT_EQ(http_get(upgraded.port, "/older-only.html").status, 404);

    // The older package refuses to replace the newer one, and leaves it running.
    // ERROR_INSTALL_FAILURE, 1603, as much of it as an exit status holds.
    EXPECT_EQ(msiexec("/i '" + windows_path(older_msi) + "'"), 1603 % 256);
    EXPECT_EQ(installed_products(), products);
    EXPECT_TRUE(port_accepts("127.0.0.1", upgraded.port));
    EXPECT_EQ(run_helper("close"), 0);
    EXPECT_EQ(upgraded.wait_exit(), 0);
}

}  // namespace
