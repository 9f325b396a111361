// Store operations on the key/value table agent_state.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

// The kinds of card state, each with the number of dot-separated parts after the card's name.
struct CardStateKind {
    // Must end in ".": the range queries replace that last character with "/", the next one in
    // byte order, to get the end of the range.
    const char* prefix;
    // Counted from the end of the key, because the card's name may itself contain dots.
    int fieldParts;
};
// cardStateKind_ is an index into this table, so pruneCardState walks the kinds in this order.
constexpr CardStateKind kCardStateKinds[] = {
    {"telegram.card.", 1}, {"telegram.incident.", 1}, {"telegram.repeat.", 2}};
constexpr std::size_t kCardStateKindCount = sizeof kCardStateKinds / sizeof kCardStateKinds[0];
// Shared by all kinds within one call of pruneCardState, which bounds the keys read however large
// the table is.
constexpr std::int32_t kCardStateKeysPerPass = 512;
// Longer than any grouping window anyone sets; keeps the time arithmetic far from overflow.
constexpr std::int64_t kLongestGroupWindow = 10LL * 366 * 86400;

// The card named in `key` of `kind`: the text between the prefix and the field parts, or "".
std::string cardName(const std::string& key, const CardStateKind& kind) {
    // For "telegram.card.inc_7.message" begin is 14, the last dot is at 19, and the name is the 5
    // characters between them, "inc_7".
    const std::size_t begin = std::strlen(kind.prefix);
    std::size_t end = key.size();
    for (int part = 0; part < kind.fieldParts; ++part) {
        if (end <= begin) return "";
        const std::size_t dot = key.rfind('.', end - 1);
        // A dot at or before begin belongs to the prefix or leaves an empty name, so the key has
        // too few parts.
        if (dot == std::string::npos || dot <= begin) return "";
        end = dot;
    }
    return key.substr(begin, end - begin);
}

// The caller must have checked that from + count lies within the text.
bool isDigits(const std::string& text, std::size_t from, std::size_t count) {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                       text.begin() + static_cast<std::ptrdiff_t>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DDTHH:MM:00Z" of a name ending in "_YYYYMMDDTHHMM00Z", else nothing.
std::optional<std::string> nameMinute(const std::string& name) {
    constexpr std::size_t kStamp = 16;
    // Also makes sure that the character before the stamp, read below, exists.
    if (name.size() < 4 + 1 + kStamp) return std::nullopt;
    const std::size_t at = name.size() - kStamp;
    // Within the stamp, offsets 0 to 7 are the date, 8 is the T, 9 to 12 are hour and minute, and
    // 13 to 15 must be "00Z". Only digits are tested, not calendar ranges; cardInUse keeps a card
    // whose minute does not convert to seconds.
    if (name[at - 1] != '_' || !isDigits(name, at, 8) || name[at + 8] != 'T' || !isDigits(name, at + 9, 4) ||
        name.compare(at + 13, 3, "00Z") != 0) {
        return std::nullopt;
    }
    return name.substr(at, 4) + "-" + name.substr(at + 4, 2) + "-" + name.substr(at + 6, 2) + "T" +
           name.substr(at + 9, 2) + ":" + name.substr(at + 11, 2) + ":00Z";
}

bool incidentStored(StateStore& store, const std::string& id) {
    Statement statement(store, "SELECT 1 FROM incidents WHERE id=?");
    statement.bindText(1, id);
    return statement.next();
}

// Only a pending row counts; sent and expired rows do not keep a card's state alive.
bool cardPending(StateStore& store, const std::string& cardKey) {
    Statement statement(store, "SELECT 1 FROM notification_queue WHERE card_key=? AND status='pending' LIMIT 1");
    statement.bindText(1, cardKey);
    return statement.next();
}

// The range includes `from` and excludes `until`. An incident with an empty first_seen_at is
// placed by last_seen_at. Times are compared as text, which works because the fixed-width UTC form
// sorts in time order.
bool cpuOrLoadStartedIn(StateStore& store, const std::string& from, const std::string& until) {
    Statement statement(store,
                        "SELECT 1 FROM incidents WHERE check_type IN ('cpu','load') AND (CASE first_seen_at "
                        "WHEN '' THEN last_seen_at ELSE first_seen_at END) >= ?1 AND (CASE first_seen_at "
                        "WHEN '' THEN last_seen_at ELSE first_seen_at END) < ?2 LIMIT 1");
    statement.bindText(1, from);
    statement.bindText(2, until);
    return statement.next();
}

// Whether the card `name` (of a key of card state) may still be pressed or edited; a name of no
// known card counts as in use.
bool cardInUse(StateStore& store, const std::string& name, std::int64_t window) {
    constexpr const char* kIncidentCard = "incident:";
    if (name.rfind(kIncidentCard, 0) == 0) {
        return cardPending(store, name) || incidentStored(store, name.substr(std::strlen(kIncidentCard)));
    }
    if (name.rfind("inc_", 0) != 0) return true;
    const std::optional<std::string> minute = nameMinute(name);
    if (!minute) {
        // Without a minute the name may stand for a card key, with or without the "incident:"
        // prefix, or for an incident id, so each reading is tried before the card is given up.
        return cardPending(store, kIncidentCard + name) || cardPending(store, name) || incidentStored(store, name);
    }
    if (cardPending(store, name)) return true;
    const std::optional<std::int64_t> start = epochSecondsFromIso8601(*minute);
    if (!start) return true;
    // A card of a minute covers that minute plus the grouping window: with a window of 300, a CPU
    // or load incident that began less than 360 seconds after the minute's start keeps it.
    return cpuOrLoadStartedIn(store, *minute, iso8601FromEpochSeconds(*start + 60 + window));
}

// Deletes the keys that begin with `head` (which ends in "."): one range of the primary key.
void deleteKeysUnder(StateStore& store, const std::string& head) {
    Statement statement(store, "DELETE FROM agent_state WHERE key >= ?1 AND key < ?2");
    statement.bindText(1, head);
    // "/" follows "." in byte order, so "telegram.card.inc_7." ends at "telegram.card.inc_7/" and
    // the keys of "inc_70" stay outside the range.
    statement.bindText(2, head.substr(0, head.size() - 1) + "/");
    statement.run();
}

}  // namespace

void StateStore::setState(const std::string& key, const std::string& value) {
    Statement statement(*this,
                        "INSERT INTO agent_state (key, value, updated_at) VALUES (?, ?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                        "updated_at=excluded.updated_at");
    statement.bindText(1, key);
    statement.bindText(2, value);
    statement.bindText(3, nowIso8601());
    statement.run();
}

// The default stands in only for a missing key; a stored empty text is returned as it is.
std::string StateStore::getState(const std::string& key, const std::string& defaultValue) {
    Statement statement(*this, "SELECT value FROM agent_state WHERE key=?");
    statement.bindText(1, key);
    if (!statement.next()) return defaultValue;
    return columnText(statement.stmt, 0);
}

// Answering true also stores the current time, so the caller must give the notice then: a second
// call within the hour returns false.
bool StateStore::hourlyNoticeDue(const std::string& key) {
    const std::optional<std::int64_t> last = epochSecondsFromIso8601(getState(key, ""));
    const std::int64_t now = nowMicros() / 1000000;
    // 3599 seconds after the last notice is too early, 3600 is due. A stored time in the future,
    // as after the clock was set back, counts as due, or the notice would stay silent until the
    // clock caught up.
    if (last && *last <= now && now - *last < 3600) return false;
    setState(key, nowIso8601());
    return true;
}

// Works through the card state in slices: cardStateKind_ and cardStateAfter_ remember where the
// last call stopped, so repeated calls get round to all kinds.
void StateStore::pruneCardState(std::int64_t loadGroupWindowSec) {
    const std::int64_t window = std::clamp<std::int64_t>(loadGroupWindowSec, 0, kLongestGroupWindow);
    // The cards named in the next keys of the primary key's order (a range read, never a scan).
    std::vector<std::pair<std::size_t, std::string>> cards;
    std::int32_t budget = kCardStateKeysPerPass;
    // Stops when the budget is spent or the end of a kind was reached as many times as there are
    // kinds, so a small table is not read round and round.
    for (std::size_t exhausted = 0; budget > 0 && exhausted < kCardStateKindCount;) {
        const CardStateKind& kind = kCardStateKinds[cardStateKind_];
        const std::string prefix = kind.prefix;
        Statement statement(*this, "SELECT key FROM agent_state WHERE key > ?1 AND key < ?2 ORDER BY key LIMIT ?3");
        statement.bindText(1, cardStateAfter_.empty() ? prefix : cardStateAfter_);
        statement.bindText(2, prefix.substr(0, prefix.size() - 1) + "/");
        statement.bindInt(3, budget);
        std::int32_t read = 0;
        while (statement.next()) {
            ++read;
            cardStateAfter_ = columnText(statement.stmt, 0);
            std::string name = cardName(cardStateAfter_, kind);
            if (name.empty()) continue;
            // Keys of one card mostly lie next to each other in key order, so comparing with the
            // last entry is enough; a repeat that slips through only costs a second check.
            if (!cards.empty() && cards.back().first == cardStateKind_ && cards.back().second == name) continue;
            cards.emplace_back(cardStateKind_, std::move(name));
        }
        // Fewer rows than asked for means the kind is finished: if 200 of 512 are read, the next
        // kind starts from its beginning with 312 left. A full read leaves the position for the
        // next call.
        if (read < budget) {
            cardStateKind_ = (cardStateKind_ + 1) % kCardStateKindCount;
            cardStateAfter_.clear();
            ++exhausted;
        }
        budget -= read;
    }
    std::vector<std::string> gone;
    for (const auto& [kindIndex, name] : cards) {
        // Only the keys under this kind's prefix are marked; the same card's keys of another kind
        // wait until that kind is read.
        if (!cardInUse(*this, name, window)) gone.push_back(kCardStateKinds[kindIndex].prefix + name + ".");
    }
    if (gone.empty()) return;
    // Opened only after all cards have been judged, so the transaction spans the deletes and not
    // the lookups.
    StoreTransaction transaction(*this);
    for (const std::string& head : gone) deleteKeysUnder(*this, head);
    transaction.commit();
}

}  // namespace kelvo_monitoring
