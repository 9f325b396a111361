#pragma once
// How replies write their values: fixed-point numbers (classic locale, never an exponent), byte
// sizes in steps of 1024, durations, level words, HTML escaping, the normal form of a command
// word, the actor of a command, relative periods, bundle URLs, ranked counts and the system's UTC
// timestamps. Plain functions without state; none throws (except for lack of memory).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "store/incident.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// v with 2, 1 or `precision` decimals, rounded: 3 -> "3.00", 12.345 -> "12.3", (0, 41.6) -> "42".
std::string twoDecimals(double value);
std::string oneDecimal(double value);
std::string fixedDecimals(int precision, double value);

// Below 1024: "<n> B"; else divided by 1024 up to "TB" with one decimal: 1536 -> "1.5 KB". The
// unit is chosen before rounding (1048575 -> "1024.0 KB").
std::string formatSize(double bytes);
// "<d>d <h>h <m>m", the leading parts only when they apply: 59 -> "0m", 3600 -> "1h 0m",
// 90000 -> "1d 1h 0m"; negative counts as 0.
std::string durationText(std::int64_t seconds);
// 2 "critical", 1 "warning", anything else "ok".
std::string levelText(std::uint32_t level);

// "&", "<", ">" and '"' as entities; every other byte unchanged.
std::string escapeReplyHtml(const std::string& text);
// ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string lowerText(const std::string& text);
// Without leading and trailing blank, tab, line feed, vertical tab, form feed, carriage return.
std::string trimText(const std::string& text);
// Trimmed, leading "/" removed, ASCII lower-cased, white-space runs folded into one blank:
// " /Stats   Month " -> "stats month".
std::string normalizeToken(const std::string& text);

// "telegram_user:<id>", else the recipient reference, else "unknown".
std::string actorLabel(const MonitoringCommand& command);
// "30m" -> "-30 minutes", "1h" -> "-1 hours", "7d" -> "-7 days"; any other text unchanged.
std::string periodToSince(const std::string& period);
// The base without its trailing "/" characters, "/", and the file name of the path.
std::string publicFileUrl(const std::string& base, const std::filesystem::path& path);
// "<n>. <name> — <count>\n" lines, highest count first (equal counts in name order), at most
// `limit` lines (0: all); "нет данных\n" for an empty map. Names are escaped.
std::string rankedCountList(const std::map<std::string, std::int32_t>& counts, std::uint32_t limit);

// From first_seen_at to resolved_at, to now while open, else to last_seen_at; 0 when the start
// does not parse or the difference is negative.
std::int64_t incidentDurationSeconds(const Incident& incident);

}  // namespace kelvo_monitoring
