// The option list, the settings table against the library's defaults, and
// the document-folder check, in-process.  Failures end the process, so they
// are checked as death tests with exit code 1; their log entries are checked
// end to end against the real binary.

#include "core/agent_server.h"

#include <civetweb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "civetweb/service_settings.h"
#include "installation.h"

namespace fs = std::filesystem;

namespace {

// Ends in a slash, so that an option's value can be appended as it stands: "." gives "<folder>/.".
std::string exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path().string() + "/"; }

// The slots hold names and values in turn, pair i at 2i and 2i + 1, in the order added; a name
// given twice keeps both pairs. Only document_root and error_log_file are resolved here: the port
// ".9998" and the index file "./index.html" start with a dot too, yet stay as given.
TEST(ServerOptionListTest, PathOptionsAreRelativeToTheExecutableOnlyWhenTheyStartWithADot) {
    std::string absolute_folder = fs::temp_directory_path().string();
    ServerOptionList list;
    add_server_option(list, "listening_ports", ".9998");
    add_server_option(list, "document_root", ".");
    add_server_option(list, "document_root", absolute_folder.c_str());
    add_server_option(list, "error_log_file", "../log/Durnel.log");
    add_server_option(list, "error_log_file", "/var/log/x.log");
    add_server_option(list, "index_files", "./index.html");

    const std::string expected[] = {
        "listening_ports", ".9998",
        "document_root", exe_dir() + ".",
        "document_root", absolute_folder,
        "error_log_file", exe_dir() + "../log/Durnel.log",
        "error_log_file", "/var/log/x.log",
        "index_files", "./index.html",
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        // Fatal, since comparing a null char pointer with a std::string is undefined.
        ASSERT_NE(list.slots[i], nullptr) << i;
        EXPECT_EQ(list.slots[i], expected[i]) << i;
    }
    // Six pairs fill slots 0 to 11, and the null in slot 12 ends the list.
    EXPECT_EQ(list.slots[std::size(expected)], nullptr);

    free_server_options(list);
    for (char* slot : list.slots) EXPECT_EQ(slot, nullptr);
}

TEST(ServerOptionListTest, HoldsNineteenPairsAndStopsOnTheTwentieth) {
    ServerOptionList list;
    for (int i = 0; i < 19; ++i) add_server_option(list, ("name" + std::to_string(i)).c_str(), "value");
    // The nineteenth pair, i = 18, lies in slots 36 and 37; slot 38 must stay null as the end
    // mark.
    EXPECT_STREQ(list.slots[36], "name18");
    EXPECT_STREQ(list.slots[37], "value");
    EXPECT_EQ(list.slots[38], nullptr);
    EXPECT_EXIT(add_server_option(list, "one_more", "value"), ::testing::ExitedWithCode(1), "");
}

// Every option the agent leaves to the library must have, as the library's
// default, the value the settings table says is in force; and every option
// it hands over must differ from that default (or it would be left to it).
// A library update that changes a default fails here instead of changing
// the agent.
TEST(ServiceSettingsTest, OptionsLeftToTheLibraryHaveTheValueInForceAsItsDefault) {
    const mg_option* library_options = mg_get_valid_options();
    for (const ServiceOption& option : SERVICE_OPTIONS) {
        SCOPED_TRACE(option.name);
        const mg_option* known = library_options;
        while (known->name != nullptr && std::strcmp(known->name, option.name) != 0) ++known;
        ASSERT_NE(known->name, nullptr) << "the library has no such option";
        const std::string library_default = known->default_value != nullptr ? known->default_value : "(not set)";
        const std::string in_force = option.value != nullptr ? option.value : "(not set)";
        switch (option.source) {
            case ServiceOptionSource::START_UP:
                EXPECT_EQ(option.value, nullptr);
                break;
            case ServiceOptionSource::PASSED:
                EXPECT_NE(library_default, in_force);
                break;
            case ServiceOptionSource::LIBRARY_DEFAULT:
                EXPECT_EQ(library_default, in_force);
                break;
        }
    }
}

TEST(CheckDocumentRootTest, AcceptsOnlyAnExistingFolderTakingCommasAsPartOfTheName) {
    std::string pattern = (fs::temp_directory_path() / "docroot-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string folder = pattern;
    tavro_test::write_file(folder + "/file.txt", "x");
    fs::create_directories(folder + "/Smith, John");
    // As a single folder name this is already SERVER_PATH_MAX long, so the path built from it
    // exceeds that length.
    const std::string long_prefix(SERVER_PATH_MAX, 'a');

    struct Case {
        std::string path;
        bool usable;
    };
    // Paths with a usable folder before or after a comma are refused: the text is taken whole,
    // never split into a list. The file shows that existing is not enough.
    const Case cases[] = {
        {folder, true},
        {folder + "/", true},
        {folder + "/Smith, John", true},
        {folder + "/Smith, John/", true},
        {folder + ",anything after the comma", false},
        {folder + "/missing", false},
        {folder + "/missing," + folder, false},
        {folder + "/file.txt", false},
        {"/" + long_prefix + "," + folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The check runs in a child process. If it returns, exit(0) reports the path as accepted;
        // a refusal ends the child with 1 before that. The inner parentheses keep the comma from
        // splitting the macro's argument.
        EXPECT_EXIT((check_document_root(c.path.c_str()), std::exit(0)), ::testing::ExitedWithCode(c.usable ? 0 : 1),
                    "");
    }
    fs::remove_all(folder);
}

}  // namespace
