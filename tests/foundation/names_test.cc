/*
 * Checks the conversions between enum values and their texts, and the cleaning of identifiers.
 * Unknown input does not raise an error in either direction: severities fall back to info and
 * statuses to new. The tables therefore mix valid entries with near misses and out-of-range
 * numbers.
 */
#include "foundation/names.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_monitoring {
namespace {

TEST(Names, SeverityAndStatusTexts) {
    const struct {
        int value;
        std::string severity;
        std::string status;
    } cases[] = {
        {-1, "info", "new"},         {0, "info", "new"},          {1, "warning", "acknowledged"},
        {2, "critical", "investigating"}, {3, "info", "muted"},   {4, "info", "snoozed"},
        {5, "info", "resolved"},     {6, "info", "auto_resolved"}, {7, "info", "new"},
    };
    for (const auto& c : cases) {
        // One table serves both enums. Severities have their own names up to 2 and read info
        // beyond, while statuses run up to 6; -1 and 7 test the fallback on both sides.
        EXPECT_EQ(severityName(static_cast<Severity>(c.value)), c.severity) << c.value;
        EXPECT_EQ(incidentStatusName(static_cast<IncidentStatus>(c.value)), c.status) << c.value;
    }
    EXPECT_EQ(checkStateName(true), "failed");
    EXPECT_EQ(checkStateName(false), "ok");
}

TEST(Names, ParseSeverity) {
    const struct {
        std::string text;
        Severity severity;
    } cases[] = {
        {"critical", Severity::Critical}, {"CRITICAL", Severity::Critical}, {"Warning", Severity::Warning},
        {"warning", Severity::Warning},   {" critical", Severity::Info},    {"critical ", Severity::Info},
        {"", Severity::Info},             {"info", Severity::Info},         {"warn", Severity::Info},
    };
    // Letter case is ignored but spaces are not trimmed, so "CRITICAL" is critical and " critical"
    // is info.
    for (const auto& c : cases) EXPECT_EQ(parseSeverity(c.text), c.severity) << c.text;
}

TEST(Names, ParseIncidentStatusIsExact) {
    const struct {
        std::string text;
        IncidentStatus status;
    } cases[] = {
        {"new", IncidentStatus::New},
        {"acknowledged", IncidentStatus::Acknowledged},
        {"investigating", IncidentStatus::Investigating},
        {"muted", IncidentStatus::Muted},
        {"snoozed", IncidentStatus::Snoozed},
        {"resolved", IncidentStatus::Resolved},
        {"auto_resolved", IncidentStatus::AutoResolved},
        {"Resolved", IncidentStatus::New},
        {"resolved ", IncidentStatus::New},
        {"", IncidentStatus::New},
    };
    // Unlike parseSeverity, case counts here: "Resolved" gives New, not Resolved.
    for (const auto& c : cases) EXPECT_EQ(parseIncidentStatus(c.text), c.status) << c.text;
}

TEST(Names, SanitizeIdentifierKeepsLengthInBytes) {
    const struct {
        std::string text;
        std::string sanitized;
    } cases[] = {
        {"eth0", "eth0"},
        {"/dev/sda1", "_dev_sda1"},
        {"a b:c", "a_b_c"},
        {"", "item"},
        {"\xc3\xa9", "__"},  // one two-byte UTF-8 letter
        {"Node-1.example", "Node-1.example"},
        {"x\ty\n", "x_y_"},
        {std::string("a\0b", 3), "a_b"},
    };
    // Each byte outside the kept set becomes one underscore, so a two-byte letter gives two;
    // letters, digits, dots and hyphens stay. Empty text becomes "item", so the result is not
    // empty. The last case passes its length so that the NUL byte is part of the input.
    for (const auto& c : cases) EXPECT_EQ(sanitizeIdentifier(c.text), c.sanitized) << c.text;
}

}  // namespace
}  // namespace kelvo_monitoring
