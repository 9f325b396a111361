#pragma once
// Tool environments for tests of code that runs system tools: a PATH that offers only chosen real
// tools (so that "command -v" cannot find anything else), and a quick stand-in for `timeout` that
// keeps the real one's behaviour with a limit of a few seconds.
#include <string>
#include <vector>

#include "support/fake_tools.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_test {

// Sets PATH to one directory of links to the named real tools (those the system has) until
// destroyed. Create it before a FakeTools, which puts its own folder in front of this PATH.
class RestrictedPath {
public:
    explicit RestrictedPath(const std::vector<std::string>& tools);
    RestrictedPath(const RestrictedPath&) = delete;
    RestrictedPath& operator=(const RestrictedPath&) = delete;

    std::string dir() const { return dir_.file("bin"); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// The real tools that login shells and the checks' pipelines commonly need (id, timeout, sed, sort,
// awk ...).
std::vector<std::string> basicShellTools();

// Installs a fake `timeout` that drops the caller's options and limit and runs the real timeout
// with `seconds` (and a 1-second kill grace), so that a stuck fake tool ends quickly.
void addQuickTimeout(FakeTools& tools, int seconds);

}  // namespace kelvo_test
