/*
 * Compares settings that a YAML document may hold in two sections and words a warning for each
 * pair that disagrees. A table gives both key names and the value kind of each pair; the kind
 * selects the reader, which is the same for both sides. An exception on the way yields an empty
 * list.
 */
#include "foundation/mirrored_settings.h"

#include <algorithm>
#include <exception>

#include <yaml-cpp/yaml.h>

#include "foundation/config_loader.h"

namespace kelvo_monitoring {
namespace {

enum class ValueKind { Bool, Int, List };

struct MirroredKey {
    const char* remote_key;
    const char* monitoring_key;
    ValueKind kind;
};

// The same pairs the loader reads from remote_actions into monitoring_commands.
constexpr MirroredKey kMirroredKeys[] = {
    {"enabled", "allow_actions", ValueKind::Bool},
    {"ttl_seconds", "timeout_sec", ValueKind::Int},
    {"allowed_services", "allowed_systemd_services", ValueKind::List},
    {"allowed_containers", "allowed_docker_containers", ValueKind::List},
};

// Sorting and dropping duplicates makes order and repetition irrelevant: the names b, a, b and the
// names a, b both end as a, b.
std::vector<std::string> nameSet(const YAML::Node& node) {
    std::vector<std::string> names = yamlStringList(node);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Whether the two sections' values of one setting differ, each read as the loader reads it.
bool valuesDiffer(const YAML::Node& remote, const YAML::Node& monitoring, const MirroredKey& key) {
    switch (key.kind) {
        case ValueKind::Bool:
            return yamlBoolField(remote, key.remote_key, false) !=
                   yamlBoolField(monitoring, key.monitoring_key, false);
        case ValueKind::Int:
            return yamlIntField(remote, key.remote_key, 0) !=
                   yamlIntField(monitoring, key.monitoring_key, 0);
        case ValueKind::List:
            return nameSet(remote[key.remote_key]) != nameSet(monitoring[key.monitoring_key]);
    }
    return false;
}

}  // namespace

std::vector<std::string> mirroredSettingWarnings(const std::filesystem::path& path) {
    std::vector<std::string> warnings;
    try {
        std::error_code error;
        // The error_code overload returns false where the status check fails instead of throwing,
        // so such a path also ends without warnings.
        if (path.empty() || !std::filesystem::is_regular_file(path, error)) return warnings;
        const YAML::Node root = YAML::LoadFile(path.string());
        if (!root.IsMap()) return warnings;
        const YAML::Node remote = root["remote_actions"];
        const YAML::Node monitoring = root["monitoring_commands"];
        // Both sections must be maps; a document that holds just one of them has nothing to
        // compare.
        if (!remote.IsMap() || !monitoring.IsMap()) return warnings;
        for (const MirroredKey& key : kMirroredKeys) {
            // A key held by one section alone is no conflict. Skipping it also keeps the fallback
            // values in valuesDiffer from being compared with a real setting.
            if (!remote[key.remote_key].IsDefined() || !monitoring[key.monitoring_key].IsDefined()) {
                continue;
            }
            if (valuesDiffer(remote, monitoring, key)) {
                warnings.push_back(std::string("remote_actions.") + key.remote_key +
                                   " overrides monitoring_commands." + key.monitoring_key);
            }
        }
    } catch (const std::exception&) {
        // Warnings gathered before the exception are dropped as well.
        return {};  // the loader reports an unreadable or mistyped document
    }
    return warnings;
}

}  // namespace kelvo_monitoring
