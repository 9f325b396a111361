/*
 * Creates a uniquely named directory, fills it with files on request and deletes it with the
 * object, whatever permissions a test left behind.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvo_test {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs this modifiable copy.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors are collected here instead of thrown, as a destructor must not throw.
    std::error_code ec;
    // Make everything removable again in case a test took permissions away.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A directory is opened up before the iterator steps into it. Links are skipped because
        // chmod would change their target, perhaps outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text, unsigned mode) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    {
        // The inner scope closes the stream, so the content is on file before the path is
        // returned.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + p.string());
    }
    ::chmod(p.c_str(), mode);
    return p.string();
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kelvo_test
