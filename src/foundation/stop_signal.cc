#include "foundation/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <stdexcept>

namespace kelvo_monitoring {
namespace {

// The signal number that asked for the stop, 0 while none did.
std::atomic<int> requested{0};
// A pipe the handler writes one byte to, so that a sleep on any thread wakes whichever thread
// the signal was delivered to. -1 until the handlers are installed.
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};

// The signals a stop handler may take: the service's two, then the two more that a command run
// from a terminal also ends on (the terminal hung up, the quit key).
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kServiceSignals = 2;
constexpr std::size_t kAllSignals = sizeof kStopSignals / sizeof kStopSignals[0];

// What each signal did before the handlers took it, put back by uninstallStopHandlers.
struct sigaction previous[kAllSignals] {};
bool installed[kAllSignals] = {};

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

extern "C" void onStopSignal(int signal) {
    const int savedErrno = errno;
    int expected = 0;
    requested.compare_exchange_strong(expected, signal);
    const int fd = wakeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);  // a full pipe is awake already
    }
    errno = savedErrno;
}

// Takes the first `count` of kStopSignals; a signal that this process ignores stays ignored when
// `keepIgnored` is set.
void installHandlersFor(std::size_t count, bool keepIgnored) {
    if (wakeWrite.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the stop pipe");
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    for (std::size_t i = 0; i < count; ++i) {
        struct sigaction before {};
        if (::sigaction(kStopSignals[i], nullptr, &before) != 0) throw std::runtime_error("cannot install the stop handlers");
        if (keepIgnored && before.sa_handler == SIG_IGN) {
            if (!installed[i]) continue;  // ignored from the start: nothing to put back
        } else if (::sigaction(kStopSignals[i], &action, nullptr) != 0) {
            throw std::runtime_error("cannot install the stop handlers");
        }
        if (!installed[i]) {
            previous[i] = before;
            installed[i] = true;
        }
    }
}

}  // namespace

void installStopHandlers() { installHandlersFor(kServiceSignals, false); }

void uninstallStopHandlers() {
    for (std::size_t i = 0; i < kAllSignals; ++i) {
        if (!installed[i]) continue;
        ::sigaction(kStopSignals[i], &previous[i], nullptr);
        installed[i] = false;
    }
}

ScopedStopHandlers::ScopedStopHandlers() { installHandlersFor(kAllSignals, true); }

void endByStopSignal() {
    const int signal = requested.load();
    if (signal == 0) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action of every stop signal ends the process
}

bool stopRequested() { return requested.load() != 0; }

const char* stopSignalName() {
    switch (requested.load()) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "";
    }
}

void clearStopRequest() {
    requested = 0;
    const int fd = wakeRead.load();
    if (fd < 0) return;
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

int stopWakeDescriptor() { return wakeRead.load(); }

bool stopWakeMeansStop() {
    if (stopRequested()) return true;
    const int fd = wakeRead.load();
    char buffer[64];  // a byte left from a request that was forgotten since
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
    return false;
}

bool sleepUnlessStopped(std::int64_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (stopRequested()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        const int waitMs = static_cast<int>(left > 60000 ? 60000 : left);
        pollfd wake{stopWakeDescriptor(), POLLIN, 0};
        // Without the handlers the descriptor is -1, which poll ignores: a plain sleep.
        if (::poll(&wake, 1, waitMs) > 0) stopWakeMeansStop();
    }
}

}  // namespace kelvo_monitoring
