/*
 * Polls a condition on the calling thread until it holds or a steady-clock deadline passes.
 */
#include "support/service_wait.h"

#include <chrono>
#include <thread>

namespace kelvo_test {

bool waitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        // Asks once more, since the state may have arrived after the loop's check.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace kelvo_test
