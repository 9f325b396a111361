#pragma once
// The stop request: once the handlers are installed, SIGTERM or SIGINT (for a command-line command
// also SIGHUP and SIGQUIT) only sets a flag that the run loop reads at its safe points, and wakes a
// sleep that waits for it.
#include <cstdint>

namespace kelvo_monitoring {

// Installs the service's handlers, of SIGTERM and SIGINT (without SA_RESTART: a blocking call the signal
// interrupts returns EINTR, which every caller retries). Throws std::runtime_error when it cannot.
void installStopHandlers();

// Puts back the actions that the signals taken by installStopHandlers or ScopedStopHandlers had
// before (a request already made stays noted). Without the handlers it does nothing.
void uninstallStopHandlers();

// The stop handlers for one part of a command-line command, of SIGTERM, SIGINT, SIGHUP (the
// terminal or the ssh session went away) and SIGQUIT: installed for the object's lifetime,
// except for a signal that this process ignores, which stays ignored (as a shell without job
// control leaves SIGINT for a command it starts in the background); uninstalled at its end.
class ScopedStopHandlers {
public:
    ScopedStopHandlers();
    ~ScopedStopHandlers() { uninstallStopHandlers(); }
    ScopedStopHandlers(const ScopedStopHandlers&) = delete;
    ScopedStopHandlers& operator=(const ScopedStopHandlers&) = delete;
};

// Ends this process by the signal that asked for the stop, with that signal's default action, as
// it would have ended without the handlers; returns only when no stop is requested.
void endByStopSignal();

// Whether a signal that the handlers take arrived since they were installed; without them always false.
bool stopRequested();

// The signal that asked for the stop ("SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"), "" while none did.
const char* stopSignalName();

// Forgets a stop request (the flag only; the handlers stay).
void clearStopRequest();

// For a wait on other descriptors that must end at a stop request too: a descriptor that poll()
// reports readable once a stop is requested (-1 before installStopHandlers, which poll ignores).
int stopWakeDescriptor();

// After poll() reported stopWakeDescriptor() readable: whether a stop is requested. A wake-up left
// by a request forgotten since is consumed, so that it wakes no wait again.
bool stopWakeMeansStop();

// Sleeps `milliseconds`, resuming the remaining time after any other signal; returns at once, and
// then true, when a stop is requested before or while it sleeps.
bool sleepUnlessStopped(std::int64_t milliseconds);

}  // namespace kelvo_monitoring
