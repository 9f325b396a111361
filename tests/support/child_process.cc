/*
 * Starts programs by fork and execve in three ways: run to completion with captured output, left
 * in the background, or attached to a pseudo-terminal. Each way first builds an ExecPlan in the
 * parent, so that the forked child has little left to do before exec. Afterwards the parent owns
 * the pid until it has reaped the child; the two classes then set their pid to -1 so that a number
 * the system may reuse is not signalled or waited for again. Exit statuses go through one decoder,
 * so they compare alike across all three.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

extern char** environ;

namespace kelvo_test {
namespace {

// Merges the changes into a copy of this process's environment, leaving the process itself
// untouched. The map keeps one value per name, so when a name occurs twice in the changes the
// later entry wins.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splitting at the first "=" keeps any further ones in the value: "A=b=c" gives name "A"
        // and value "b=c".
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

// The result borrows the strings' buffers and ends with the null pointer that execve needs to find
// the end. The words must outlive it and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 137, one ended
// by SIGTERM (15) gives 143.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Everything the child needs, built before fork so that the child only calls async-safe
// functions.
struct ExecPlan {
    // The pointer lists are filled in the body, once words and envList hold their final strings.
    // They point into this object's own strings, so a copied plan would still refer to the
    // original's.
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
    // Failure to enter the directory exits with 126 and failure to exec with 127, which a test can
    // tell apart. _exit skips the exit handlers and stdio buffers inherited from the test process.
    // Because the directory changes first, a relative program path is resolved from cwd.
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) ::_exit(126);
    // SIGINT and SIGQUIT take their default actions, as for a command that a shell starts in the
    // foreground, however this test was started (a shell without job control has both ignored by
    // what it starts in the background, and an ignored signal stays ignored across exec).
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(SIGINT, &byDefault, nullptr);
    ::sigaction(SIGQUIT, &byDefault, nullptr);
    ::execve(plan.args[0], plan.args.data(), plan.envp.data());
    ::_exit(127);
}

// Blocks until the child ends and reaps it. A signal arriving in this process interrupts waitpid
// with EINTR, which calls for another try.
int waitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return decodeStatus(status);
}

}  // namespace

long peakResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    // Reads word by word: the number follows its label, and the unit after it is left unread. A
    // file that cannot be opened ends the loop at once and gives -1.
    while (status >> word) {
        if (word == "VmHWM:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env,
                     const std::string& cwd) {
    // Must precede the fork: building strings allocates memory, which is unsafe in the child if
    // another thread held the allocator's lock at the fork.
    ExecPlan plan(argv, env, cwd);
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec: a child that another thread starts meanwhile must not hold these pipes open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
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
    // Both pipes are watched together. Draining one to its end first could deadlock with a child
    // blocked on writing to the other, full pipe.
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
            // POLLHUP and POLLERR must lead to a read too, since a closed pipe may report them
            // without POLLIN; that read then returns 0 and ends the stream.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Waiting comes after both streams have ended, because a child stuck on a full pipe could not
    // exit. wait4 also delivers the resource usage, whose ru_maxrss is in KiB on Linux.
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.exit_code = decodeStatus(status);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv, const EnvChanges& env,
                                 const std::string& cwd, const std::string& logDir) {
    ExecPlan plan(argv, env, cwd);
    const std::string outPath = logDir.empty() ? "/dev/null" : logDir + "/stdout.log";
    const std::string errPath = logDir.empty() ? "/dev/null" : logDir + "/stderr.log";
    // Opened in the parent so that a bad log directory throws here instead of surfacing as an odd
    // child exit. Existing logs are emptied.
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

// Also reaps: the first call after the child's end stores its status and clears pid_. WNOHANG
// makes waitpid return 0 at once while the child still runs.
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

void BackgroundChild::signal(int number) {
    // Asking running() first reaps a child that has ended, so the signal cannot reach another
    // process given the same pid.
    if (running()) ::kill(pid_, number);
}

int BackgroundChild::wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The child is checked before the deadline, so a timeout of 0 still notices one that has
    // already ended. Otherwise it is checked about every 10 ms.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        ::usleep(10000);
    }
    return status_;
}

// Can be called repeatedly: once the child is reaped, it sends nothing and returns the stored
// status. The destructor relies on this after an explicit stop.
int BackgroundChild::stop(int timeoutMs) {
    if (pid_ >= 0) {
        ::kill(pid_, SIGTERM);
        if (wait(timeoutMs) < 0 && pid_ >= 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            // This wait has no time limit because SIGKILL cannot be caught or ignored.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = decodeStatus(status);
            pid_ = -1;
        }
    }
    return status_;
}

TerminalChild::TerminalChild(const std::vector<std::string>& argv, const EnvChanges& env,
                             const std::string& cwd) {
    ExecPlan plan(argv, env, cwd);
    // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal;
    // close-on-exec keeps the master side out of the started program.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    const char* slaveName = ::ptsname(master_);
    if (slaveName == nullptr) throw std::runtime_error("cannot name the pseudo-terminal");
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied, and
    // before the fork, where allocating is still allowed.
    const std::string slave = slaveName;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A new session without a terminal: the first terminal it opens becomes its own.
        if (::setsid() < 0) ::_exit(126);
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0) ::_exit(126);
        for (int target = 0; target <= 2; ++target) ::dup2(fd, target);
        if (fd > 2) ::close(fd);
        if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) ::_exit(126);
        ::execve(plan.args[0], plan.args.data(), plan.envp.data());
        ::_exit(127);
    }
}

// A positive pid_ means that finish() has not reaped the child. Waiting after the kill keeps it
// from staying behind as a zombie.
TerminalChild::~TerminalChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitStatus(pid_);
    }
    if (master_ >= 0) ::close(master_);
}

bool TerminalChild::readSome(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
    if (ready < 0) return errno == EINTR;
    // A timeout counts as true, since the terminal is still open; callers check their own deadline
    // to tell waiting from the end of output.
    if (ready == 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
        shown_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // EIO: every copy of the terminal's other side is closed.
    return n < 0 && errno == EINTR;
}

bool TerminalChild::waitFor(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Searches before reading, so text that arrived during an earlier wait is found without
        // delay. matched_ counts in the text without carriage returns, and stays valid because
        // output is only appended. With "a\r\nb" shown, matching "a\n" sets it to 2.
        const std::string seen = screen();
        const std::size_t at = seen.find(text, matched_);
        if (at != std::string::npos) {
            matched_ = at + text.size();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
}

void TerminalChild::type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot type into the terminal");
        // The terminal may accept part of the keys, so the loop continues with the rest.
        done += static_cast<std::size_t>(n);
    }
}

// Keeps reading while it waits, because a child blocked on a full terminal could not exit; what is
// read stays available through screen(). A second call returns -1, as the child is already reaped.
int TerminalChild::finish(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            waitStatus(pid_);
            pid_ = -1;
            return -1;
        }
        if (!readSome(static_cast<int>(left.count()))) break;
    }
    const int status = waitStatus(pid_);
    pid_ = -1;
    return status;
}

std::string TerminalChild::screen() const {
    std::string text;
    for (char c : shown_) {
        if (c != '\r') text += c;
    }
    return text;
}

}  // namespace kelvo_test
