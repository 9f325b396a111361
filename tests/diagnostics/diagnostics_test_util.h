#pragma once
// Helpers shared by the diagnostics tests.
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/tool_path.h"

namespace kelvo_test {

// The basic shell tools, sh and the named extra real tools, for a RestrictedPath.
inline std::vector<std::string> shellTools(std::initializer_list<const char*> extra = {}) {
    std::vector<std::string> tools = basicShellTools();
    tools.push_back("sh");
    tools.insert(tools.end(), extra.begin(), extra.end());
    return tools;
}

// Permission bits of the path, 0 when it cannot be read.
inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace kelvo_test
