/*
 * Forks, runs the given function in the child and folds the way the child ended into one exit
 * code.
 */
#include "support/run_as_nobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvo_test {

int runAsNobody(const std::function<int()>& body) {
    // Text still buffered at the fork would otherwise be printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        if (::geteuid() == 0) {
            // The uid goes last, since after it the process may no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        }
        int code = 124;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 125;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}

}  // namespace kelvo_test
