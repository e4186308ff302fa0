// The file is read by us rather than by TinyXML's LoadFile, which sizes its
// buffer from ftell and aborts the process on anything that is not a regular
// file (a folder at the path, for one).  Only a regular file is read, and
// only up to RUNTIME_CONFIG_SIZE_LIMIT: whatever sits at the path (a FIFO
// that never delivers, a link to an endless device, a huge file) must not
// be able to hold up or exhaust the start.  The open does not wait for a
// FIFO's writer, so such a path fails at once.  Line ends are normalised
// the way LoadFile does it before the text is parsed.
//
// The parser is not safe at the end of its input: a file that ends inside a
// multi-byte UTF-8 sequence makes it step over the terminating zero and read
// on.  The text is therefore followed by a few more zero bytes, enough for
// the longest sequence, so whatever it reads there ends the parse.  Nesting
// is limited inside the parser itself (TIXML_MAX_ELEMENT_DEPTH, one of our
// patches to it): a depth count made before parsing would have to tokenise
// exactly as the parser does, and any disagreement would let a hostile file
// past it.
//
// The lookup walks the document with TinyXML handles, which match nodes by
// their value: an element's tag name, but also a comment's or a text node's
// content.  That is how the file has always been read: a comment reading
// "config" at the top level is taken as the config node (it has no children,
// so nothing is found under it).

#include "core/runtime_config.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <tinyxml.h>

namespace {

// Zero bytes after the text; a UTF-8 sequence is at most four bytes long.
constexpr size_t PARSER_PADDING = 8;

// An open file, closed when this goes.
using FileCloser = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Opens `path` for reading if it names a regular file of at most
// RUNTIME_CONFIG_SIZE_LIMIT bytes; otherwise returns an empty pointer.
FileCloser open_bounded_regular_file(const char* path) {
    FileCloser file(nullptr, std::fclose);
#ifdef _WIN32
    file.reset(std::fopen(path, "rb"));
    if (file == nullptr) return file;
    struct _stati64 status;
    bool usable = _fstati64(_fileno(file.get()), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
#else
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return file;
    file.reset(fdopen(fd, "rb"));
    if (file == nullptr) {
        close(fd);
        return file;
    }
    struct stat status;
    bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
#endif
    if (!usable || static_cast<long long>(status.st_size) > static_cast<long long>(RUNTIME_CONFIG_SIZE_LIMIT)) {
        file.reset();
    }
    return file;
}

// The whole file at `path`, with CR LF and lone CR turned into LF, or false
// when it is not a regular file, cannot be read to its end, or holds more
// than RUNTIME_CONFIG_SIZE_LIMIT bytes (also when it grows while being read).
bool read_normalised(const char* path, std::string& text) {
    FileCloser file = open_bounded_regular_file(path);
    if (file == nullptr) return false;
    char buffer[4096];
    bool after_cr = false;
    size_t total = 0;
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        total += count;
        if (total > RUNTIME_CONFIG_SIZE_LIMIT) return false;
        for (size_t i = 0; i < count; ++i) {
            char c = buffer[i];
            if (!(c == '\n' && after_cr)) text += c == '\r' ? '\n' : c;
            after_cr = c == '\r';
        }
    }
    return !std::ferror(file.get());
}

}  // namespace

std::unique_ptr<TiXmlDocument> load_runtime_config(const char* path) {
    std::string text;
    if (!read_normalised(path, text)) return nullptr;
    text.append(PARSER_PADDING, '\0');
    auto document = std::make_unique<TiXmlDocument>();
    document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document->Error()) return nullptr;
    return document;
}

const char* find_listen_spec(const TiXmlDocument& document) {
    TiXmlNode* config = TiXmlHandle(const_cast<TiXmlDocument*>(&document)).FirstChild("config").ToNode();
    if (config == nullptr) return nullptr;

    for (TiXmlNode* field = config->IterateChildren("Field", nullptr); field != nullptr;
         field = config->IterateChildren("Field", field)) {
        const TiXmlElement* element = field->ToElement();
        if (element == nullptr) continue;
        const char* key = element->Attribute("keyId");
        if (key == nullptr || std::strcmp(key, AGENT_CONFIG_KEY) != 0) continue;

        const TiXmlElement* value =
            TiXmlHandle(field).FirstChild("item_property").FirstChild("value").ToElement();
        if (value == nullptr) return nullptr;
        const char* text = value->GetText();
        if (text == nullptr || text[std::strspn(text, " \t\r\n")] == '\0') return nullptr;
        return text;
    }
    return nullptr;
}
