// The file is read by us rather than by TinyXML's LoadFile, which sizes its
// buffer from ftell and aborts the process on anything that is not a regular
// file (a folder at the path, for one).  Line ends are normalised the way
// LoadFile does it before the text is parsed.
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

#include <tinyxml.h>

namespace {

// Zero bytes after the text; a UTF-8 sequence is at most four bytes long.
constexpr size_t PARSER_PADDING = 8;

// The whole file at `path`, with CR LF and lone CR turned into LF, or false
// when it cannot be opened or read to its end.
bool read_normalised(const char* path, std::string& text) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), std::fclose);
    if (file == nullptr) return false;
    char buffer[4096];
    bool after_cr = false;
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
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
