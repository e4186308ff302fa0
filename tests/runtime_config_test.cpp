// Loading the runtime configuration file and finding the agent's listening
// specification in it, over a table of small XML files.

#include "core/runtime_config.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "installation.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so each one works in a folder of its own
// and leaves nothing behind for the next.
class RuntimeConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "runtime-config-XXXXXX").string();
        // mkdtemp replaces the six X in place, which is why the pattern is a writable string and
        // is kept as the folder name afterwards. A failed assertion here keeps the test body from
        // running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Each call overwrites the same rt.xml, so a test must load one content before it asks for the
    // next. The returned path is a temporary: its c_str() holds only until the end of the full
    // expression, which is enough for a call that loads the file at once.
    std::string file_with(const std::string& content) {
        std::string path = folder_ + "/rt.xml";
        tavro_test::write_file(path, content);
        return path;
    }

    std::string folder_;
};

// The attribute is passed whole, name and quotes included, so that a case can misspell the key or
// use another attribute altogether.
std::string field(const std::string& key_attribute, const std::string& inner) {
    return "<Field " + key_attribute + ">" + inner + "</Field>";
}

// The value element is passed whole, so that a case can leave it out, empty it or put a comment
// before it.
std::string entry(const std::string& value_element) {
    return field("keyId=\"ZelmoAgent\"", "<item_property>" + value_element + "</item_property>");
}

// A null pointer, not an empty string: a lookup that finds no usable value has to return null,
// also where the value element exists but is blank.
const char* const NOTHING = nullptr;

TEST_F(RuntimeConfigTest, FindsTheAgentsEntryOrNothing) {
    struct Case {
        const char* what;
        std::string xml;
        const char* expected;
    };
    const std::string value = "<value>127.0.0.1:9998</value>";
    // Comments matter differently by level: one named config or value in front of the real element
    // ends the search with nothing, while one named Field is skipped. Keys are compared exactly,
    // with letter case and blanks. Text is trimmed and its entities decoded, so "&#58;" arrives as
    // a colon.
    const Case cases[] = {
        {"smallest useful file", "<config>" + entry(value) + "</config>", "127.0.0.1:9998"},
        {"declaration, other fields and attributes around it",
         "<?xml version=\"1.0\"?><config version=\"2\">" +
             field("keyId=\"Other\"", "<item_property><value>1</value></item_property>") + entry(value) +
             "<Extra/></config>",
         "127.0.0.1:9998"},
        {"top-level element is not config", "<settings>" + entry(value) + "</settings>", NOTHING},
        {"config nested below the top level", "<root><config>" + entry(value) + "</config></root>", NOTHING},
        {"a comment named config comes first", "<!--config--><config>" + entry(value) + "</config>", NOTHING},
        {"first matching field lacks item_property, second is not used",
         "<config>" + field("keyId=\"ZelmoAgent\"", "<other/>") + entry("<value>1.2.3.4:1</value>") + "</config>",
         NOTHING},
        {"first matching field lacks value",
         "<config>" + entry("<other/>") + entry("<value>1.2.3.4:1</value>") + "</config>", NOTHING},
        {"key differs in letter case", "<config>" + field("keyId=\"zelmoagent\"", "<item_property>" + value +
                                                          "</item_property>") + "</config>",
         NOTHING},
        {"key has a trailing space", "<config>" + field("keyId=\"ZelmoAgent \"", "<item_property>" + value +
                                                          "</item_property>") + "</config>",
         NOTHING},
        {"field without keyId is passed over",
         "<config>" + field("name=\"ZelmoAgent\"", "<item_property><value>1</value></item_property>") +
             entry(value) + "</config>",
         "127.0.0.1:9998"},
        {"a comment named Field is passed over", "<config><!--Field-->" + entry(value) + "</config>",
         "127.0.0.1:9998"},
        {"blanks and a line break around the value", "<config>" + entry("<value>\n   9998 \n</value>") + "</config>",
         "9998"},
        {"character entities decoded", "<config>" + entry("<value>127.0.0.1&#58;8080</value>") + "</config>",
         "127.0.0.1:8080"},
        {"character data section", "<config>" + entry("<value><![CDATA[8081]]></value>") + "</config>", "8081"},
        {"first value-named child is a comment",
         "<config>" + entry("<!--value-->" + value) + "</config>", NOTHING},
        {"empty value", "<config>" + entry("<value></value>") + "</config>", NOTHING},
        {"self-closed value", "<config>" + entry("<value/>") + "</config>", NOTHING},
        {"white space only value", "<config>" + entry("<value> \t\n </value>") + "</config>", NOTHING},
        {"empty character data section", "<config>" + entry("<value><![CDATA[]]></value>") + "</config>", NOTHING},
        {"value whose first child is an element", "<config>" + entry("<value><b>9998</b></value>") + "</config>",
         NOTHING},
        {"stray text after config", "<config>" + entry(value) + "</config>trailing words", "127.0.0.1:9998"},
        {"byte-order mark and CR LF line ends",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<config>\r\n" + entry(value) + "\r\n</config>\r\n",
         "127.0.0.1:9998"},
        {"declared encoding is ignored, bytes stay UTF-8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><config>" + entry("<value>h\xC3\xA9:1</value>") +
             "</config>",
         "h\xC3\xA9:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The document stays alive until the end of the round, past the last use of the text found
        // in it.
        std::unique_ptr<TiXmlDocument> document = load_runtime_config(file_with(c.xml).c_str());
        ASSERT_NE(document, nullptr);
        const char* found = find_listen_spec(*document);
        // This compares pointers, not text: only cases that name NOTHING itself take this branch.
        if (c.expected == NOTHING) {
            // The message is evaluated only when the expectation fails, that is when found is not
            // null, so it can be streamed as a string.
            EXPECT_EQ(found, nullptr) << found;
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found, c.expected);
        }
    }
}

// Failure means a null document, so a caller never gets a partly parsed tree from these inputs.
// The cut UTF-8 sequences end the file right after a lead byte that promises more bytes than
// follow.
TEST_F(RuntimeConfigTest, UnloadableFilesAreFailures) {
    struct Case {
        const char* what;
        std::string xml;
    };
    // The case with the zero byte gives its length, 8 + 1 + 1 + 3 = 13 bytes; without it the
    // string would end before the zero, after 9 bytes, and test something else.
    const Case cases[] = {
        {"empty file", ""},
        {"white space only", " \r\n\t\n"},
        {"unclosed element", "<config>" + entry("<value>9998</value>")},
        {"mismatched end tag", "<config><Field></Config>"},
        {"text only", "just words"},
        // The parser stepped past the end of its input on these (seen with
        // AddressSanitizer in the corpus replay).
        {"ends inside a three-byte UTF-8 sequence", "<config>\xEF"},
        {"ends inside a four-byte UTF-8 sequence in an attribute", "<config a=\"\xF0"},
        {"ends inside a UTF-8 sequence in a comment", "<config><!--\xE2\x82"},
        {"embedded zero byte after a UTF-8 lead byte", std::string("<config>\xEF\0<x>", 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load_runtime_config(file_with(c.xml).c_str()), nullptr);
    }
    EXPECT_EQ(load_runtime_config((folder_ + "/missing.xml").c_str()), nullptr);
    EXPECT_EQ(load_runtime_config(folder_.c_str()), nullptr) << "a folder is not a file";
}

// The limit is inclusive: a file of exactly RUNTIME_CONFIG_SIZE_LIMIT bytes loads, and one more
// byte of the same harmless padding makes it fail. Size alone decides, as the XML is valid in
// both.
TEST_F(RuntimeConfigTest, FilesUpToTheSizeLimitLoad) {
    // A valid file padded with a comment to an exact size.
    auto padded_to = [](size_t size) {
        std::string head = "<config>" + entry("<value>9998</value>") + "</config><!--";
        std::string tail = "-->";
        // The size must be at least that of head and tail together, as the unsigned subtraction
        // would otherwise wrap to a huge count.
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    std::unique_ptr<TiXmlDocument> at_limit = load_runtime_config(file_with(padded_to(RUNTIME_CONFIG_SIZE_LIMIT)).c_str());
    ASSERT_NE(at_limit, nullptr);
    EXPECT_STREQ(find_listen_spec(*at_limit), "9998");
    EXPECT_EQ(load_runtime_config(file_with(padded_to(RUNTIME_CONFIG_SIZE_LIMIT + 1)).c_str()), nullptr);
}

// `levels` elements, each inside the one before, closed or left open.
std::string nested(size_t levels, bool closed) {
    // With closed set, two levels give "<n><n></n></n>"; without it, "<n><n>".
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += "<n>";
    if (closed) {
        for (size_t i = 0; i < levels; ++i) text += "</n>";
    }
    return text;
}

// The limit counts levels, not elements: config is level 1, so TIXML_MAX_ELEMENT_DEPTH - 1 nested
// elements end exactly at the limit and one more goes past it. The agent's entry comes first and
// is complete, which shows that a document too deep further on is refused as a whole.
TEST_F(RuntimeConfigTest, NestingDeeperThanTheLimitIsAFailureNotACrash) {
    const std::string agent_entry = entry("<value>9998</value>");
    // config is the first level, so the sibling reaches exactly the limit.
    std::string at_limit = "<config>" + agent_entry + nested(TIXML_MAX_ELEMENT_DEPTH - 1, true) + "</config>";
    std::unique_ptr<TiXmlDocument> document = load_runtime_config(file_with(at_limit).c_str());
    ASSERT_NE(document, nullptr);
    EXPECT_STREQ(find_listen_spec(*document), "9998");

    std::string one_deeper = "<config>" + agent_entry + nested(TIXML_MAX_ELEMENT_DEPTH, true) + "</config>";
    EXPECT_EQ(load_runtime_config(file_with(one_deeper).c_str()), nullptr);

    // Deep enough to overflow an 8 MiB stack without the limit.
    EXPECT_EQ(load_runtime_config(file_with(nested(100000, true)).c_str()), nullptr);
    // Left open, this input is invalid in any case; what counts is that the parser returns with a
    // failure before its recursion uses up the stack.
    EXPECT_EQ(load_runtime_config(file_with(nested(100000, false)).c_str()), nullptr);
}

}  // namespace
