#pragma once
// Small helpers shared by the fuzz targets: the input as text, split at a byte, or written to a file;
// a parser call whose exceptions are expected.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace kelvo_fuzz {

inline std::string asText(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A file in the temporary directory that holds the last input; removed at exit by the operating
// system's temporary cleanup, rewritten by every run.
inline std::string writeInputFile(const char* name, const std::uint8_t* data, std::size_t size) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvo-fuzz-" +
                       std::to_string(::getpid()) + "-" + name;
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
