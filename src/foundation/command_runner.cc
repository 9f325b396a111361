#include "foundation/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "foundation/stop_signal.h"

// The pidfd calls (Linux 5.1 and 5.3) have the same number on every architecture; older C
// library headers may lack the names.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

extern char** environ;

namespace kelvo_monitoring {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRunMarkerVariable = "KELVO_COMMAND_RUN";
// How long the runner at least keeps stopping and killing what is left of a run it ends (at most
// the kill grace when that is longer).
constexpr auto kKillRoundsLimit = std::chrono::seconds(2);
// How many rounds of stopping and killing are made whatever the time they take.
constexpr int kLeastKillRounds = 3;
// The tests' hook: the first kill round of a run misses one of its processes.
std::atomic<bool> firstKillRoundMissesOne{false};
// How long a process that the command left behind may keep the output open after the command
// itself has exited.
constexpr auto kOutputHolderGrace = std::chrono::seconds(1);
// How long output still arriving is read after the run was ended, before the pipe is given up.
constexpr auto kFinalReadLimit = std::chrono::milliseconds(100);
// One read from the output pipe: the pipe's own default capacity.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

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

// The name of an environment entry "NAME=value", with its "=".
std::string entryNamePart(const std::string& entry) { return entry.substr(0, entry.find('=') + 1); }

// The agent's environment with the `changes` ("NAME=value") in place of the agent's own values and
// the marker appended to the marker variable (a run started by a run keeps the outer marker too).
std::vector<std::string> environmentWithMarker(const std::string& marker, const std::vector<std::string>& changes) {
    const std::string prefix = std::string(kRunMarkerVariable) + "=";
    std::vector<std::string> entries;
    std::string markers = marker;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& change) {
            return entryNamePart(change) == entryNamePart(text);
        });
        if (text.compare(0, prefix.size(), prefix) == 0) {
            markers = text.substr(prefix.size()) + " " + marker;
        } else if (!changed) {
            entries.push_back(text);
        }
    }
    for (const std::string& change : changes) {
        if (change.compare(0, prefix.size(), prefix) != 0) entries.push_back(change);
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

// Whether process `pid` has a descriptor open on the pipe whose link text is `pipeLink`.
bool holdsPipe(const std::string& base, const std::string& pipeLink) {
    const std::string fdDir = base + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) return false;
    bool holds = false;
    char target[64];
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && static_cast<std::size_t>(n) == pipeLink.size() && pipeLink.compare(0, pipeLink.size(), target, n) == 0) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

// Which processes of a run are ended: all of them (the run ran out of time), or only its process
// group and the processes that still hold its output pipe (the command itself has exited).
enum class RunScope { Everything, GroupAndOutputHolders };

// A started command: its pid, the read end of its output pipe and, where the kernel offers one,
// a pidfd that becomes readable when it ends.
// The command's own process (the leader of the run's process group) is reaped only when the run
// is over: until then its zombie keeps its pid and its process group id from being given to
// any other process, so a signal to that group reaches only this run.
struct RunningCommand {
    pid_t pid = -1;
    std::string marker;
    std::string pipeLink;  // "pipe:[<inode>]", as /proc shows a descriptor of the output pipe
    FileDescriptor output;
    FileDescriptor pidfd;
    bool eof = false;
    bool exited = false;  // the leader has ended (it may still be an unreaped zombie)
    bool reaped = false;  // the leader is gone: its pid and group id no longer belong to the run
    bool settled = false;  // the run went its whole way: what it left behind stays as it is
    int status = 0;

    RunningCommand() = default;
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;
    ~RunningCommand();
};

// Whether the process whose /proc directory is `base` is one of the run's within `scope`: its
// environment carries the run's marker (with GroupAndOutputHolders it also holds the output pipe).
bool carriesRun(const RunningCommand& run, const std::string& base, RunScope scope) {
    return environmentHasMarker(readProcFile(base + "/environ"), run.marker) &&
           (scope == RunScope::Everything || holdsPipe(base, run.pipeLink));
}

struct RunProcess {
    pid_t pid;
    bool inGroup;  // a member of the run's process group, reached by the group's signal
    bool stopped;  // stopped (by a signal or a tracer): it cannot fork
};

// Calls `visit` for every live (not zombie) process of one run within `scope` as the /proc scan
// finds it: members of its process group while its leader is not reaped, and the processes that
// carry the run (see carriesRun). This process itself is never visited.
void forEachProcessOfRun(const RunningCommand& run, RunScope scope,
                         const std::function<void(const RunProcess&)>& visit) {
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc.get())) {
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
        const bool stopped = state == 'T' || state == 't';
        if (!run.reaped && processGroup == run.pid) {
            visit({pid, true, stopped});
        } else if (carriesRun(run, base, scope)) {
            visit({pid, false, stopped});
        }
    }
}

// The live processes of one run within `scope`, as forEachProcessOfRun finds them.
std::vector<RunProcess> processesOfRun(const RunningCommand& run, RunScope scope) {
    std::vector<RunProcess> found;
    forEachProcessOfRun(run, scope, [&found](const RunProcess& process) { found.push_back(process); });
    return found;
}

// Where a started command's standard output and standard error go.
enum class Output {
    Captured,  // one pipe that the run reads
    Own,       // this process's own standard output and standard error
};

void startCommand(const std::vector<std::string>& argv, const std::vector<std::string>& changes, RunningCommand& run,
                  Output where = Output::Captured) {
    run.marker = newRunMarker();
    FileDescriptor writeEnd;
    if (where == Output::Captured) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot run command");
        run.output.reset(fds[0]);
        writeEnd.reset(fds[1]);
        struct stat pipeStatus {};
        if (::fstat(fds[0], &pipeStatus) == 0) {
            run.pipeLink = "pipe:[" + std::to_string(static_cast<unsigned long long>(pipeStatus.st_ino)) + "]";
        }
    } else {
        run.eof = true;  // nothing to read: the run lasts as long as its command
    }

    const std::string line = quotedCommandLine(argv);
    const std::vector<std::string> environment = environmentWithMarker(run.marker, changes);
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
    if (writeEnd.get() >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    }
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
    if (rc != 0) {
        run.pid = -1;
        throw std::runtime_error("cannot run command");
    }
    run.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, run.pid, 0)));
}

// The command's output as it is read: whole, or its first `cap` bytes when a cap is set; what
// arrives beyond the cap is read and dropped, and `truncated` says that some was.
class CappedOutput {
public:
    CappedOutput(std::string& text, bool& truncated, std::size_t cap) : text_(text), truncated_(truncated), cap_(cap) {}

    void append(const char* data, std::size_t size) {
        if (cap_ == 0) {
            text_.append(data, size);
            return;
        }
        const std::size_t room = cap_ > text_.size() ? cap_ - text_.size() : 0;
        if (size > room) truncated_ = true;
        const std::size_t take = std::min(size, room);
        if (take == 0) return;
        // Grown as usual, but never beyond the cap.
        if (text_.capacity() < text_.size() + take) {
            text_.reserve(std::min(cap_, std::max(text_.size() + take, 2 * text_.capacity())));
        }
        text_.append(data, take);
    }

private:
    std::string& text_;
    bool& truncated_;
    std::size_t cap_;
};

void readAvailable(RunningCommand& run, CappedOutput& output) {
    char buffer[kReadChunkBytes];
    const ssize_t n = ::read(run.output.get(), buffer, sizeof buffer);
    if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        run.eof = true;
        run.output.reset();
    }
}

// Notes whether the leader has ended, leaving its zombie in place.
void noteExit(RunningCommand& run) {
    if (run.pid <= 0 || run.exited) return;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == run.pid) {
        run.exited = true;
    } else if (r < 0 && errno == ECHILD) {  // reaped by someone else (SIGCHLD ignored)
        run.exited = true;
        run.reaped = true;
        run.status = -1;
    }
}

// Collects the leader's status once the run is over. A leader that has not ended (stuck in
// the kernel even after SIGKILL) is left as it is.
void reapLeader(RunningCommand& run) {
    if (run.pid <= 0 || !run.exited || run.reaped) return;
    pid_t r;
    do {
        r = ::waitpid(run.pid, &run.status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == run.pid) {
        run.reaped = true;
    } else if (r < 0) {
        run.reaped = true;
        run.status = -1;
    }
}

// Waits until `until` for output or the end of the child, reading what arrives; with `stopWake`
// (stopWakeDescriptor) also until a stop is requested.
void waitForProgress(RunningCommand& run, CappedOutput& output, Clock::time_point until, int stopWake = -1) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    int waitMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    pollfd fds[3];
    nfds_t count = 0;
    if (!run.eof) fds[count++] = {run.output.get(), POLLIN, 0};
    if (!run.exited) {
        if (run.pidfd.get() >= 0) {
            fds[count++] = {run.pidfd.get(), POLLIN, 0};
        } else {
            waitMs = std::min(waitMs, 10);  // no pidfd: look at the child now and then
        }
    }
    const nfds_t wakeAt = count;
    if (stopWake >= 0) fds[count++] = {stopWake, POLLIN, 0};
    const int ready = ::poll(fds, count, waitMs);
    if (ready > 0 && !run.eof && fds[0].revents != 0) readAvailable(run, output);
    if (ready > 0 && stopWake >= 0 && fds[wakeAt].revents != 0) stopWakeMeansStop();
    noteExit(run);
}

// Whether a failed pidfd call says that this kernel (before 5.3) or a system call filter gives
// no pidfds at all.
bool pidfdsUnavailable(int error) { return error == ENOSYS || error == EPERM; }

// Sends `signal` to a process that the /proc scan found carrying the run, if it still does: a
// pidfd first pins the process, the check is made again, and the signal goes through that pidfd.
// A process that ended after the scan, its number perhaps given to an unrelated process, is never
// signalled: the pidfd still names the ended one. Where pidfds are unavailable the check is made
// again right before kill(). Returns whether a signal was sent.
bool signalCheckedProcess(const RunningCommand& run, pid_t pid, int signal, RunScope scope) {
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Gone already, or no descriptor to spare: the next round looks again.
    if (pidfd.get() < 0 && !pidfdsUnavailable(errno)) return false;
    if (!carriesRun(run, "/proc/" + std::to_string(pid), scope)) return false;
    if (pidfd.get() >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0) return true;
        if (!pidfdsUnavailable(errno)) return false;
    }
    return ::kill(pid, signal) == 0;
}

// Signals the run's group and the `processes` of the run found within `scope`; returns whether
// anything was. The group is signalled only while its leader is unreaped (the group id is then
// the run's alone); its members are reached by that one signal, never one by one.
bool signalProcesses(const RunningCommand& run, const std::vector<RunProcess>& processes, int signal,
                     RunScope scope) {
    bool any = false;
    if (!run.reaped) {
        ::kill(-run.pid, signal);
        any = !run.exited;
    }
    for (const RunProcess& process : processes) {
        if (process.inGroup) {
            any = true;
        } else if (signalCheckedProcess(run, process.pid, signal, scope)) {
            any = true;
        }
    }
    return any;
}

// Signals what is left of a run within `scope`; returns whether anything was.
bool signalRun(const RunningCommand& run, int signal, RunScope scope) {
    return signalProcesses(run, processesOfRun(run, scope), signal, scope);
}

bool runEnded(const RunningCommand& run, RunScope scope) {
    return run.exited && processesOfRun(run, scope).empty();
}

// Stops what is left of a run within `scope` (SIGSTOP: a stopped process cannot fork): the group
// by one signal, every other process as signalRun reaches it the moment the /proc scan finds it,
// in passes until a pass finds none that is neither stopped nor signalled already, or `until` has
// come. Returns the processes that the last pass found, stopped ones included.
// With `passOverOne` (the tests' hook) the first process outside the group that a pass finds is
// left alone by every pass of this call.
std::vector<RunProcess> stopRun(const RunningCommand& run, RunScope scope, Clock::time_point until,
                                bool passOverOne) {
    if (!run.reaped) ::kill(-run.pid, SIGSTOP);
    std::unordered_set<pid_t> signalled;
    pid_t passedOver = -1;
    for (;;) {
        std::vector<RunProcess> processes;
        bool fresh = false;
        forEachProcessOfRun(run, scope, [&](const RunProcess& process) {
            if (passOverOne && !process.inGroup && (passedOver < 0 || passedOver == process.pid)) {
                passedOver = process.pid;
                return;
            }
            processes.push_back(process);
            if (process.inGroup || process.stopped || signalled.count(process.pid) != 0) return;
            fresh = true;
            if (signalCheckedProcess(run, process.pid, SIGSTOP, scope)) signalled.insert(process.pid);
        });
        if (!fresh || Clock::now() >= until) return processes;
    }
}

// Ends what is left of a run within `scope`: SIGTERM, then whatever is still there after
// `killGraceSeconds` is stopped and killed (SIGSTOP, then SIGKILL) in rounds until nothing is left
// or the kill grace (2 s at least) is spent again, so that a tree forking faster than /proc is
// scanned cannot stay ahead; output arriving meanwhile is kept. Returns whether SIGKILL was needed.
bool endRun(RunningCommand& run, CappedOutput& output, int killGraceSeconds, RunScope scope) {
    signalRun(run, SIGTERM, scope);
    const Clock::time_point graceEnd = Clock::now() + std::chrono::seconds(killGraceSeconds);
    while (!runEnded(run, scope) && Clock::now() < graceEnd) {
        waitForProgress(run, output, std::min(graceEnd, Clock::now() + std::chrono::milliseconds(50)));
    }
    bool killed = false;
    const Clock::time_point killEnd =
        Clock::now() + std::max<Clock::duration>(kKillRoundsLimit, std::chrono::seconds(killGraceSeconds));
    // However long a scan takes on a loaded machine, the first rounds are made: the first stops
    // and kills all that it finds, the next ones whatever was being forked meanwhile.
    for (int round = 0; !runEnded(run, scope) && (round < kLeastKillRounds || Clock::now() < killEnd); ++round) {
        const bool passOverOne = round == 0 && firstKillRoundMissesOne.load();
        const std::vector<RunProcess> stopped = stopRun(run, scope, killEnd, passOverOne);
        killed = signalProcesses(run, stopped, SIGKILL, scope) || killed;
        waitForProgress(run, output, Clock::now() + std::chrono::milliseconds(10));
    }
    // What the ended processes left in the pipe; a writer that escaped cannot keep the call here.
    const Clock::time_point readEnd = Clock::now() + kFinalReadLimit;
    while (!run.eof && Clock::now() < readEnd) waitForProgress(run, output, readEnd);
    return killed;
}

// A run left before it went its whole way (an exception, a cancelled thread) is ended at once as
// a time-out would end it, its output let go, and its leader reaped once it has ended. Whatever
// fails on the way, the group is killed while its leader is unreaped.
RunningCommand::~RunningCommand() {
    if (pid <= 0) return;
    // The ending is not cut short by a cancellation of the thread that left the run.
    int cancelState = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    try {
        if (!settled) {
            output.reset();
            eof = true;
            std::string dropped;
            bool truncated = false;
            CappedOutput sink(dropped, truncated, 1);
            endRun(*this, sink, 0, RunScope::Everything);
        }
    } catch (...) {
        if (!reaped) ::kill(-pid, SIGKILL);
    }
    noteExit(*this);
    reapLeader(*this);
    ::pthread_setcancelstate(cancelState, nullptr);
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
                                    int killGraceSeconds, std::size_t outputCapBytes, OutputHolders holders,
                                    PastCap pastCap, OnStop onStop, const std::vector<std::string>& environment) {
    if (argv.empty()) return runCommand(argv);
    timeoutSeconds = std::max(timeoutSeconds, 1);
    killGraceSeconds = std::max(killGraceSeconds, 0);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);

    CommandResult result;
    CappedOutput output(result.output, result.output_truncated, outputCapBytes);
    RunningCommand run;
    startCommand(argv, environment, run);
    bool heldOpen = false;  // the command exited; something it left behind holds the output
    bool pastCapEnded = false;  // more than the cap arrived and the caller wants the run ended then
    const int stopWake = onStop == OnStop::EndRun ? stopWakeDescriptor() : -1;
    Clock::time_point holderGraceEnd{};
    while (!(run.eof && run.exited)) {
        if (result.output_truncated && outputCapBytes > 0 && pastCap == PastCap::EndRun) {
            pastCapEnded = true;
            break;
        }
        if (onStop == OnStop::EndRun && stopRequested()) {
            result.stopped = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (run.exited && holders == OutputHolders::EndAfterGrace) {
            if (holderGraceEnd == Clock::time_point{}) {
                holderGraceEnd = std::min(now + kOutputHolderGrace, deadline);
            }
            if (now >= holderGraceEnd) {
                heldOpen = true;
                break;
            }
            waitForProgress(run, output, holderGraceEnd, stopWake);
            continue;
        }
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        waitForProgress(run, output, deadline, stopWake);
    }

    if (result.timed_out) {
        // What the pipe still holds is kept; whoever holds it open no longer delays the end.
        const bool killed = endRun(run, output, killGraceSeconds, RunScope::Everything);
        run.settled = true;
        reapLeader(run);
        result.exit_code = killed ? 137 : 124;
    } else {
        if (pastCapEnded || result.stopped) {
            endRun(run, output, killGraceSeconds, RunScope::Everything);
        } else if (heldOpen) {
            endRun(run, output, killGraceSeconds, RunScope::GroupAndOutputHolders);
        }
        run.settled = true;
        reapLeader(run);
        result.exit_code = decodeWaitStatus(run.status);
    }
    if (result.exit_code != 0) result.error = result.output;
    return result;
}

CommandResult runCommandWithOwnOutput(const std::vector<std::string>& argv, int timeoutSeconds, OnStop onStop,
                                      int killGraceSeconds) {
    if (argv.empty()) return runCommand(argv);
    timeoutSeconds = std::max(timeoutSeconds, 1);
    killGraceSeconds = std::max(killGraceSeconds, 0);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);

    CommandResult result;
    std::string none;
    bool truncated = false;
    CappedOutput output(none, truncated, 1);
    RunningCommand run;
    startCommand(argv, {}, run, Output::Own);
    const int stopWake = onStop == OnStop::EndRun ? stopWakeDescriptor() : -1;
    while (!run.exited) {
        if (onStop == OnStop::EndRun && stopRequested()) {
            result.stopped = true;
            break;
        }
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        waitForProgress(run, output, deadline, stopWake);
    }
    if (result.timed_out || result.stopped) {
        const bool killed = endRun(run, output, killGraceSeconds, RunScope::Everything);
        run.settled = true;
        reapLeader(run);
        result.exit_code = result.timed_out ? (killed ? 137 : 124) : decodeWaitStatus(run.status);
    } else {
        run.settled = true;
        reapLeader(run);
        result.exit_code = decodeWaitStatus(run.status);
    }
    return result;
}

void setFirstKillRoundMissesOneForTesting(bool missesOne) { firstKillRoundMissesOne = missesOne; }

std::int32_t systemExitCode(const std::string& commandLine) {
    return decodeWaitStatus(std::system(commandLine.c_str()));
}

}  // namespace kelvo_monitoring
