/*
 * Maps a pressed button's target to incidents in two steps. A short reference is resolved by
 * computing the reference of each recent candidate and comparing it with the target, and the
 * resulting id or card key is then looked up in the store. Nothing is kept between calls.
 */
#include "agent/button_targets.h"

#include <optional>

#include "agent/alert_card_keys.h"
#include "agent/load_grouping.h"
#include "telegram/callback_data.h"

namespace kelvo_monitoring {
namespace {

constexpr std::int32_t kRecentIncidents = 1000;

}  // namespace

std::string resolveButtonTarget(StateStore& store, const AgentConfig& config, const std::string& target) {
    if (!isCallbackReference(target)) return target;
    for (const Incident& incident : store.listRecentIncidents(kRecentIncidents)) {
        if (callbackReference(incident.id) == target) return incident.id;
        if (!isCpuOrLoadIncident(incident)) continue;
        const std::string key = loadGroupCardKey(config, incidentStart(incident));
        // The key rather than the incident's id, so that the press reaches the whole group.
        if (callbackReference(key) == target) return key;
    }
    return target;
}

std::vector<Incident> buttonTargetIncidents(StateStore& store, const AgentConfig& config, const std::string& target) {
    if (!isLoadCardKey(target)) {
        std::optional<Incident> incident = store.findIncident(target);
        if (!incident) return {};
        return {std::move(*incident)};
    }
    // rfind from position 0 can match only at the start, making this a prefix test.
    if (target.rfind("server_load:", 0) != 0) return loadCardIncidents(store, config, target);
    std::vector<Incident> open;
    for (Incident& incident : store.listRecentIncidents(kRecentIncidents))
        if (isCpuOrLoadIncident(incident) && isOpenIncident(incident)) open.push_back(std::move(incident));
    return open;
}

}  // namespace kelvo_monitoring
