#include "foundation/stop_signal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_monitoring {
namespace {

using Clock = std::chrono::steady_clock;

// Each test leaves the flag as it found it (the handlers stay installed).
class StopSignal : public ::testing::Test {
protected:
    void SetUp() override {
        installStopHandlers();
        clearStopRequest();
    }
    void TearDown() override { clearStopRequest(); }
};

TEST_F(StopSignal, TermAndIntSetTheFlagAndEndASleepAtOnce) {
    const std::vector<std::pair<int, std::string>> cases = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& [signal, name] : cases) {
        clearStopRequest();
        EXPECT_FALSE(stopRequested());
        EXPECT_STREQ(stopSignalName(), "");
        ASSERT_EQ(::raise(signal), 0);  // the process goes on
        EXPECT_TRUE(stopRequested()) << name;
        EXPECT_EQ(stopSignalName(), name);
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(sleepUnlessStopped(60000)) << name;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << name;
    }
}

// The signal may be delivered to any thread: the one that sleeps wakes all the same.
TEST_F(StopSignal, ASignalOnAnotherThreadWakesTheSleep) {
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(::pthread_self(), SIGTERM);
    });
    const Clock::time_point start = Clock::now();
    const bool stopped = sleepUnlessStopped(60000);
    other.join();
    EXPECT_TRUE(stopped);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

void onAlarm(int) {}

TEST_F(StopSignal, OtherSignalsAndForgottenRequestsDoNotShortenTheSleep) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = onAlarm;
    ::sigaction(SIGALRM, &action, &old);
    itimerval timer{};
    timer.it_value.tv_usec = 100000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(sleepUnlessStopped(500));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(490));
    ::sigaction(SIGALRM, &old, nullptr);

    ASSERT_EQ(::raise(SIGTERM), 0);
    clearStopRequest();
    start = Clock::now();
    EXPECT_FALSE(sleepUnlessStopped(300));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
}

// The service stops on SIGTERM and SIGINT only; a command-line command also on SIGHUP (its terminal
// or ssh session went away) and SIGQUIT, and each signal does what it did before once it is over.
TEST(StopSignals, ACommandLineCommandAlsoStopsOnHangupAndQuit) {
    uninstallStopHandlers();
    clearStopRequest();
    const auto action = [](int signal) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        return current.sa_handler;
    };
    installStopHandlers();
    EXPECT_EQ(action(SIGHUP), SIG_DFL) << "the service keeps the default action of SIGHUP";
    EXPECT_EQ(action(SIGQUIT), SIG_DFL);
    uninstallStopHandlers();
    {
        const ScopedStopHandlers handlers;
        for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{{SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}}) {
            clearStopRequest();
            ASSERT_EQ(::raise(signal), 0);  // the process goes on
            EXPECT_TRUE(stopRequested()) << name;
            EXPECT_EQ(stopSignalName(), name);
        }
    }
    clearStopRequest();
    EXPECT_EQ(action(SIGHUP), SIG_DFL);
    EXPECT_EQ(action(SIGQUIT), SIG_DFL);
}

}  // namespace
}  // namespace kelvo_monitoring
