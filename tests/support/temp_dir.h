#pragma once
// A temporary directory for one test; removed with everything in it on destruction.
#include <filesystem>
#include <string>

namespace kelvo_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Path of `name` inside the directory (not created).
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes `text` to `name` (parent directories created) and returns its path.
    std::string write(const std::string& name, const std::string& text, unsigned mode = 0644) const;

private:
    std::filesystem::path path_;
};

// Whole content of a file; empty when it cannot be read.
std::string readText(const std::string& path);

}  // namespace kelvo_test
