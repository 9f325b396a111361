/*
 * Checks how a measured value becomes a severity only after it has stayed over a threshold for a
 * set time. The start of each crossing is kept in the StateStore under a prefix plus
 * ".warning_since" or ".critical_since", so successive evaluations depend on what earlier ones
 * wrote. The fixture passes explicit times in microseconds, which lets minutes pass without
 * waiting. Results are read back both as labels and as raw stored keys.
 */
#include "checks/threshold_duration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "checks/check_helpers.h"
#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// Times are in microseconds: 60 s * 1000000.
constexpr std::int64_t kMinute = 60000000;
constexpr std::int64_t kT = 1700000000000000;  // 2023-11-14T22:13:20Z
// The two timer keys are formed by appending a suffix to this, so tests can plant or read a timer
// directly.
const char* kPrefix = "checks.threshold.cpu.cpu.system";

class ThresholdDurationTest : public ::testing::Test {
protected:
    // Declared before store because members are destroyed in reverse order: the database object
    // goes before the folder holding its file.
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    // Not const, as some tests change the level or duration before evaluating. With these
    // defaults, a value needs five minutes at 80 or two minutes at 95.
    ThresholdSetting warning{80.0, "5m"};
    ThresholdSetting critical{95.0, "2m"};

    // Evaluates once against the fixture's store and turns the result into labels. The severity is
    // not among the labels, so it is handed out through the optional pointer.
    std::map<std::string, std::string> evaluate(double value, std::int64_t at, Severity* level = nullptr) {
        const ThresholdDurationResult result = evaluateThresholdDurationAt(&store, kPrefix, warning, critical, value, at);
        if (level != nullptr) *level = result.level;
        std::map<std::string, std::string> labels;
        addThresholdLabels(labels, warning, critical, result);
        return labels;
    }
    // The "<absent>" default separates a key that was never written from one that was cleared to
    // an empty string.
    std::string key(const char* suffix) { return store.getState(std::string(kPrefix) + suffix, "<absent>"); }
};

TEST_F(ThresholdDurationTest, WarningThenCriticalThenBackDown) {
    // Steps share one store and must run in this order, since each relies on the timers left by
    // the one before. The critical timer starts at minute 6, so at minute 8 it has run 120 s and
    // reaches "2m"; until then the older warning timer is reported. Dropping to 90 clears only the
    // critical timer, and the warning still counts from kT: 9 minutes, 540 s.
    struct Step {
        double value;
        std::int64_t at;
        Severity level;
        std::string started;
        const char* required;
        const char* duration;
        std::string warningKey;
        std::string criticalKey;
    } steps[] = {
        {85, kT, Severity::Info, isoTimeFromMicros(kT), "5m", "0", std::to_string(kT), ""},
        {85, kT + 5 * kMinute, Severity::Warning, isoTimeFromMicros(kT), "5m", "300", std::to_string(kT), ""},
        {96, kT + 6 * kMinute, Severity::Warning, isoTimeFromMicros(kT), "5m", "360", std::to_string(kT),
         std::to_string(kT + 6 * kMinute)},
        {96, kT + 8 * kMinute, Severity::Critical, isoTimeFromMicros(kT + 6 * kMinute), "2m", "120",
         std::to_string(kT), std::to_string(kT + 6 * kMinute)},
        {90, kT + 9 * kMinute, Severity::Warning, isoTimeFromMicros(kT), "5m", "540", std::to_string(kT), ""},
        {50, kT + 10 * kMinute, Severity::Info, "", "", "0", "", ""},
    };
    int index = 0;
    for (const Step& step : steps) {
        Severity level{};
        const auto labels = evaluate(step.value, step.at, &level);
        EXPECT_EQ(level, step.level) << "step " << index;
        EXPECT_EQ(labels.at("condition_started_at"), step.started) << "step " << index;
        EXPECT_EQ(labels.at("required_duration"), step.required) << "step " << index;
        EXPECT_EQ(labels.at("condition_duration_sec"), step.duration) << "step " << index;
        // Tells whether a timer is running, not whether a level was reached: the first step is
        // Info yet already "true".
        EXPECT_EQ(labels.at("threshold_active"), step.started.empty() ? "false" : "true") << "step " << index;
        EXPECT_EQ(key(".warning_since"), step.warningKey) << "step " << index;
        EXPECT_EQ(key(".critical_since"), step.criticalKey) << "step " << index;
        ++index;
    }
}

TEST_F(ThresholdDurationTest, LabelsCarryTheSettings) {
    // 10 is under both thresholds, so the timer labels are present but empty, and the settings are
    // still written out.
    const auto labels = evaluate(10, kT);
    const std::map<std::string, std::string> expected{
        {"threshold_warning", "80.0"},  {"threshold_critical", "95.0"},   {"warning_duration", "5m"},
        {"critical_duration", "2m"},    {"condition_duration_sec", "0"},  {"condition_started_at", ""},
        {"required_duration", ""},      {"threshold_active", "false"},
    };
    EXPECT_EQ(labels, expected);
}

TEST_F(ThresholdDurationTest, ZeroEmptyOrUnparsableDurationActsAtOnce) {
    for (const char* duration : {"0s", "", "soon"}) {
        warning.duration = duration;
        // Clears the timer left by the previous round, so every duration is tried on a fresh
        // crossing.
        store.setState(std::string(kPrefix) + ".warning_since", "");
        Severity level{};
        evaluate(80.0, kT, &level);  // exactly at the threshold crosses it
        EXPECT_EQ(level, Severity::Warning) << duration;
    }
}

TEST_F(ThresholdDurationTest, UnparsableTimerRestartsNow) {
    // A stored start that is not a number is replaced by the current time. Elapsed time is then 0,
    // short of "5m", hence Info rather than an instant alarm.
    store.setState(std::string(kPrefix) + ".warning_since", "garbage");
    Severity level{};
    const auto labels = evaluate(85, kT, &level);
    EXPECT_EQ(level, Severity::Info);
    EXPECT_EQ(key(".warning_since"), std::to_string(kT));
    EXPECT_EQ(labels.at("condition_started_at"), isoTimeFromMicros(kT));
}

TEST_F(ThresholdDurationTest, CriticalOnlySettingsReachCritical) {
    // Warning off (0) or set above the critical level: the critical timer runs on its own.
    for (double warningLevel : {0.0, -1.0, 99.0}) {
        warning.usage_percent = warningLevel;
        // Both timers are emptied so that no round inherits a start time from the one before.
        store.setState(std::string(kPrefix) + ".warning_since", "");
        store.setState(std::string(kPrefix) + ".critical_since", "");
        Severity level{};
        auto labels = evaluate(96, kT, &level);
        EXPECT_EQ(level, Severity::Info) << warningLevel;
        EXPECT_EQ(labels.at("threshold_active"), "true");
        EXPECT_EQ(labels.at("required_duration"), "2m");
        EXPECT_EQ(key(".critical_since"), std::to_string(kT));
        EXPECT_EQ(key(".warning_since"), "");

        // Exactly two minutes after the start is enough: 120 s elapsed meets the required 120 s.
        labels = evaluate(96, kT + 2 * kMinute, &level);
        EXPECT_EQ(level, Severity::Critical) << warningLevel;
        EXPECT_EQ(labels.at("condition_started_at"), isoTimeFromMicros(kT));
        EXPECT_EQ(labels.at("condition_duration_sec"), "120");

        labels = evaluate(50, kT + 3 * kMinute, &level);
        EXPECT_EQ(level, Severity::Info);
        EXPECT_EQ(labels.at("threshold_active"), "false");
        EXPECT_EQ(key(".critical_since"), "");
    }
}

TEST_F(ThresholdDurationTest, WithoutStoreEveryEvaluationStartsNow) {
    // With nowhere to keep the start, elapsed time is 0 on each call, so even 99 stays Info while
    // both durations are above zero.
    const ThresholdDurationResult pending = evaluateThresholdDurationAt(nullptr, kPrefix, warning, critical, 99, kT);
    EXPECT_EQ(pending.level, Severity::Info);
    EXPECT_EQ(pending.condition_started_at, isoTimeFromMicros(kT));
    // The fixture's own store must stay untouched when a null store is passed.
    EXPECT_EQ(key(".warning_since"), "<absent>");

    // A zero duration is already met at elapsed time 0, so this setting can still report without a
    // store. 85 is below 95, which leaves Warning.
    const ThresholdDurationResult immediate =
        evaluateThresholdDuration(nullptr, kPrefix, {80.0, "0s"}, {95.0, "2m"}, 85);
    EXPECT_EQ(immediate.level, Severity::Warning);
    EXPECT_DOUBLE_EQ(immediate.condition_duration_sec, 0.0);
}

}  // namespace
}  // namespace kelvo_monitoring
