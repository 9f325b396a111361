#include "foundation/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelvo_monitoring {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRunMarkerVariable = "KELVO_COMMAND_RUN";
// How long the runner keeps sending SIGKILL to what is left of a timed-out run.
constexpr auto kKillRoundsLimit = std::chrono::seconds(2);

std::int32_t decodeWaitStatus(int status) {
    if ((status & 0x7f) != 0) return status;
    return (status >> 8) & 0xff;
}

std::string quotedCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : argv) {
        if (!line.empty()) line += ' ';
        line += shellQuote(word);
    }
    return line;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A word no other run of any process carries: this process, the time and a counter.
std::string newRunMarker() {
    static std::atomic<unsigned long long> counter{0};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return std::to_string(::getpid()) + "-" + std::to_string(micros) + "-" +
           std::to_string(counter.fetch_add(1));
}

// The agent's environment with the marker appended to the marker variable (a run started by a
// run keeps the outer marker too).
std::vector<std::string> environmentWithMarker(const std::string& marker) {
    const std::string prefix = std::string(kRunMarkerVariable) + "=";
    std::vector<std::string> entries;
    std::string markers = marker;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.compare(0, prefix.size(), prefix) == 0) {
            markers = text.substr(prefix.size()) + " " + marker;
        } else {
            entries.push_back(text);
        }
    }
    entries.push_back(prefix + markers);
    return entries;
}

std::string readProcFile(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return content;
}

bool environmentHasMarker(const std::string& environment, const std::string& marker) {
    const std::string prefix = std::string(kRunMarkerVariable) + "=";
    std::size_t start = 0;
    while (start < environment.size()) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string::npos) end = environment.size();
        if (environment.compare(start, prefix.size(), prefix) == 0) {
            std::size_t word = start + prefix.size();
            while (word < end) {
                std::size_t wordEnd = environment.find(' ', word);
                if (wordEnd == std::string::npos || wordEnd > end) wordEnd = end;
                if (environment.compare(word, wordEnd - word, marker) == 0 &&
                    wordEnd - word == marker.size()) {
                    return true;
                }
                word = wordEnd + 1;
            }
        }
        start = end + 1;
    }
    return false;
}

// Live (not zombie) processes of one run: members of its process group and every process whose
// environment carries its marker. This process itself is never listed.
std::vector<pid_t> processesOfRun(pid_t group, const std::string& marker) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number <= 0) continue;
        const pid_t pid = static_cast<pid_t>(number);
        if (pid == self) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        const std::string stat = readProcFile(base + "/stat");
        // After the command name in parentheses: state, parent, process group.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        long processGroup = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &processGroup) != 3) {
            continue;
        }
        if (state == 'Z' || state == 'X') continue;
        if (processGroup == group || environmentHasMarker(readProcFile(base + "/environ"), marker)) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

// A started command: its pid, the read end of its output pipe and, where the kernel offers one,
// a pidfd that becomes readable when it ends.
struct RunningCommand {
    pid_t pid = -1;
    std::string marker;
    FileDescriptor output;
    FileDescriptor pidfd;
    bool eof = false;
    bool reaped = false;
    int status = 0;
};

void startCommand(const std::vector<std::string>& argv, RunningCommand& run) {
    run.marker = newRunMarker();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot run command");
    run.output.reset(fds[0]);
    FileDescriptor writeEnd(fds[1]);

    const std::string line = quotedCommandLine(argv);
    const std::vector<std::string> environment = environmentWithMarker(run.marker);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char shellName[] = "sh";
    char* args[] = {shellName, dashC, const_cast<char*>(line.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes, &noSignals);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    const int rc = ::posix_spawn(&run.pid, shell, &actions, &attributes, args, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot run command");
    run.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, run.pid, 0)));
}

void readAvailable(RunningCommand& run, std::string& output) {
    char buffer[4096];
    const ssize_t n = ::read(run.output.get(), buffer, sizeof buffer);
    if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        run.eof = true;
        run.output.reset();
    }
}

void tryReap(RunningCommand& run) {
    if (run.reaped) return;
    const pid_t r = ::waitpid(run.pid, &run.status, WNOHANG);
    if (r == run.pid) {
        run.reaped = true;
    } else if (r < 0 && errno == ECHILD) {  // reaped by someone else (SIGCHLD ignored)
        run.reaped = true;
        run.status = -1;
    }
}

// Waits until `until` for output or the end of the child, reading what arrives.
void waitForProgress(RunningCommand& run, std::string& output, Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    int waitMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    pollfd fds[2];
    nfds_t count = 0;
    if (!run.eof) fds[count++] = {run.output.get(), POLLIN, 0};
    if (!run.reaped) {
        if (run.pidfd.get() >= 0) {
            fds[count++] = {run.pidfd.get(), POLLIN, 0};
        } else {
            waitMs = std::min(waitMs, 10);  // no pidfd: look at the child now and then
        }
    }
    const int ready = ::poll(fds, count, waitMs);
    if (ready > 0 && !run.eof && fds[0].revents != 0) readAvailable(run, output);
    tryReap(run);
}

// Signals what is left of a run; returns whether anything was.
bool signalRun(const RunningCommand& run, int signal) {
    // While the leader is unreaped its pid cannot name another group.
    bool any = false;
    if (!run.reaped) any = ::kill(-run.pid, signal) == 0;
    for (const pid_t pid : processesOfRun(run.pid, run.marker)) {
        ::kill(pid, signal);
        any = true;
    }
    return any;
}

bool runEnded(const RunningCommand& run) {
    return run.reaped && processesOfRun(run.pid, run.marker).empty();
}

}  // namespace

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) {
        result.exit_code = 1;
        result.error = "empty command";
        return result;
    }
    const std::string line = quotedCommandLine(argv) + " 2>&1";

    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run command");
    // Raw reads of at most 4095 bytes keep every byte, NUL bytes included.
    const int fd = ::fileno(pipe);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    result.exit_code = decodeWaitStatus(::pclose(pipe));
    if (result.exit_code != 0) result.error = result.output;
    return result;
}

CommandResult runCommandWithTimeout(const std::vector<std::string>& argv, int timeoutSeconds,
                                    int killGraceSeconds) {
    if (argv.empty()) return runCommand(argv);
    timeoutSeconds = std::max(timeoutSeconds, 1);
    killGraceSeconds = std::max(killGraceSeconds, 0);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);

    CommandResult result;
    RunningCommand run;
    startCommand(argv, run);
    while (!(run.eof && run.reaped)) {
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        waitForProgress(run, result.output, deadline);
    }

    if (!result.timed_out) {
        result.exit_code = decodeWaitStatus(run.status);
    } else {
        // What the pipe still holds is kept; whoever holds it open no longer delays the end.
        signalRun(run, SIGTERM);
        const Clock::time_point graceEnd = Clock::now() + std::chrono::seconds(killGraceSeconds);
        while (!runEnded(run) && Clock::now() < graceEnd) {
            waitForProgress(run, result.output, std::min(graceEnd, Clock::now() + std::chrono::milliseconds(50)));
        }
        bool killed = false;
        const Clock::time_point killEnd = Clock::now() + kKillRoundsLimit;
        while (!runEnded(run) && Clock::now() < killEnd) {
            killed = signalRun(run, SIGKILL) || killed;
            waitForProgress(run, result.output, Clock::now() + std::chrono::milliseconds(10));
        }
        result.exit_code = killed ? 137 : 124;
    }
    if (result.exit_code != 0) result.error = result.output;
    return result;
}

std::int32_t systemExitCode(const std::string& commandLine) {
    return decodeWaitStatus(std::system(commandLine.c_str()));
}

}  // namespace kelvo_monitoring
