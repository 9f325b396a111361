#include "foundation/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kelvo_monitoring {
namespace {

// The signal number that asked for the stop, 0 while none did.
std::atomic<int> requested{0};
// A pipe the handler writes one byte to, so that a sleep on any thread wakes whichever thread
// the signal was delivered to. -1 until the handlers are installed.
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};

// What SIGTERM and SIGINT did before installStopHandlers, put back by uninstallStopHandlers.
struct sigaction previousTerm {};
struct sigaction previousInt {};
bool installed = false;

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

}  // namespace

void installStopHandlers() {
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
    struct sigaction term {};
    struct sigaction interrupt {};
    if (::sigaction(SIGTERM, &action, &term) != 0 || ::sigaction(SIGINT, &action, &interrupt) != 0) {
        throw std::runtime_error("cannot install the stop handlers");
    }
    if (!installed) {
        previousTerm = term;
        previousInt = interrupt;
        installed = true;
    }
}

void uninstallStopHandlers() {
    if (!installed) return;
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    installed = false;
}

ScopedStopHandlers::ScopedStopHandlers() {
    struct sigaction term {};
    struct sigaction interrupt {};
    ::sigaction(SIGTERM, nullptr, &term);
    ::sigaction(SIGINT, nullptr, &interrupt);
    installStopHandlers();
    // Put back as ignored; uninstallStopHandlers then restores the same.
    if (term.sa_handler == SIG_IGN) ::sigaction(SIGTERM, &term, nullptr);
    if (interrupt.sa_handler == SIG_IGN) ::sigaction(SIGINT, &interrupt, nullptr);
}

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
    ::_exit(128 + signal);  // not reached: the default action of SIGTERM and SIGINT ends the process
}

bool stopRequested() { return requested.load() != 0; }

const char* stopSignalName() {
    switch (requested.load()) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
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
