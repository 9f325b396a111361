/*
 * Changes process environment variables and, on destruction, puts back what each held before its
 * first change.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace kelvo_test {

void ScopedEnv::remember(const std::string& name) {
    // A second save would record our own value as the original.
    for (const auto& s : saved_) if (s.first == name) return;
    const char* old = std::getenv(name.c_str());
    // Copied because setenv may invalidate getenv's pointer; nullopt marks a variable that was
    // unset, not empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

}  // namespace kelvo_test
