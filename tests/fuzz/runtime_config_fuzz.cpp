// Fuzz target over the runtime configuration: any bytes as the file's
// content, then the lookup of the listening specification.  Built with
// libFuzzer by `make fuzz`, and replayed over the seed corpus by an ordinary
// test; both run under AddressSanitizer, so an over-read or a stack overflow
// in the loader or the XML parser fails them.
//
// The loader's interface is a path, so each input is written to a file of
// this process first: that keeps the reading and line-end handling in the
// fuzzed path too.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <tinyxml.h>

#include "core/runtime_config.h"

namespace {

// A file that belongs to this process and is removed when it ends.
class ScratchFile {
public:
    ScratchFile()
        : path_((std::filesystem::temp_directory_path() /
                 ("tavro-config-fuzz-" + std::to_string(getpid()) + ".xml"))
                    .string()) {}
    ~ScratchFile() { std::remove(path_.c_str()); }

    // Replaces the file's content; false when it cannot be written.
    bool write(const uint8_t* data, size_t size) const {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr) return false;
        bool written = std::fwrite(data, 1, size, file) == size;
        return std::fclose(file) == 0 && written;
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ScratchFile file;
    if (!file.write(data, size)) std::abort();
    std::unique_ptr<TiXmlDocument> document = load_runtime_config(file.path());
    if (document == nullptr) return 0;
    if (const char* listen_spec = find_listen_spec(*document)) {
        // Touch every byte, so that a spec pointing outside the document shows.
        volatile size_t length = std::strlen(listen_spec);
        (void)length;
    }
    return 0;
}
