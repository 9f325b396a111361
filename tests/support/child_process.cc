#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace kelvo_test {
namespace {

std::vector<std::string> childEnvironment(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> list;
    for (const auto& [name, value] : vars) list.push_back(name + "=" + value);
    return list;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Everything the child needs, built before fork so that the child only calls async-safe
// functions.
struct ExecPlan {
    ExecPlan(std::vector<std::string> argv, const EnvChanges& env, std::string cwd_)
        : words(std::move(argv)), envList(childEnvironment(env)), cwd(std::move(cwd_)) {
        args = pointers(words);
        envp = pointers(envList);
    }
    std::vector<std::string> words;
    std::vector<std::string> envList;
    std::string cwd;
    std::vector<char*> args;
    std::vector<char*> envp;
};

// In the child: directory, standard streams, then exec; never returns.
[[noreturn]] void execChild(ExecPlan& plan, int outFd, int errFd) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // The program gets only its three standard streams: an extra copy of a pipe's write end
    // would keep the parent reading until every grandchild holding it has ended.
    for (const int fd : {devNull, outFd, errFd}) {
        if (fd > 2) ::close(fd);
    }
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) ::_exit(126);
    ::execve(plan.args[0], plan.args.data(), plan.envp.data());
    ::_exit(127);
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env,
                     const std::string& cwd) {
    ExecPlan plan(argv, env, cwd);
    int outPipe[2];
    int errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        execChild(plan, outPipe[1], errPipe[1]);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    ChildResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = decodeStatus(status);
    return result;
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv, const EnvChanges& env,
                                 const std::string& cwd, const std::string& logDir) {
    ExecPlan plan(argv, env, cwd);
    const std::string outPath = logDir.empty() ? "/dev/null" : logDir + "/stdout.log";
    const std::string errPath = logDir.empty() ? "/dev/null" : logDir + "/stderr.log";
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot open child output files");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) execChild(plan, outFd, errFd);
    ::close(outFd);
    ::close(errFd);
}

BackgroundChild::~BackgroundChild() { stop(); }

bool BackgroundChild::running() {
    if (pid_ < 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = decodeStatus(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int BackgroundChild::stop() {
    if (pid_ >= 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decodeStatus(status);
        pid_ = -1;
    }
    return status_;
}

}  // namespace kelvo_test
