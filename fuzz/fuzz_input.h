#pragma once
// Small helpers shared by the fuzz targets: the input as text, split at a byte, or written to a file;
// a parser call whose exceptions are expected.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvo_fuzz {

inline std::string asText(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The directory of this process's input files: made on first use in the temporary directory
// ($TMPDIR, else /tmp) with a name of its own (mkdtemp), and removed with its files when the
// process exits (libFuzzer ends a run with exit()).
inline const char* inputDirectory() {
    static char directory[4096] = "";
    if (directory[0] == '\0') {
        const char* tmp = std::getenv("TMPDIR");
        const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvo-fuzz-XXXXXX";
        if (pattern.size() >= sizeof directory) std::abort();
        pattern.copy(directory, pattern.size());
        directory[pattern.size()] = '\0';
        if (::mkdtemp(directory) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        });
    }
    return directory;
}

// A file in inputDirectory() that holds the last input, rewritten by every run.
inline std::string writeInputFile(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = std::string(inputDirectory()) + "/" + name;
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    return path;
}

// Runs `f`; a parser may reject the input with an exception, but must not crash or leak.
template <typename F>
void expectNoCrash(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace kelvo_fuzz
