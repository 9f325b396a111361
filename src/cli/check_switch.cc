#include "cli/check_switch.h"

#include <sstream>

#include <yaml-cpp/yaml.h>

#include "foundation/files.h"

namespace kelvo_monitoring {

void writeCheckEnabled(const std::filesystem::path& configPath,
                       const std::vector<std::string>& keyPath, bool enabled) {
    if (keyPath.empty()) return;
    YAML::Node root = std::filesystem::exists(configPath) ? YAML::LoadFile(configPath.string())
                                                          : YAML::Node(YAML::NodeType::Map);
    YAML::Node current = root;
    for (std::size_t i = 0; i + 1 < keyPath.size(); ++i) {
        const std::string& key = keyPath[i];
        if (!current[key]) current[key] = YAML::Node(YAML::NodeType::Map);
        YAML::Node child = current[key];
        current.reset(child);
    }
    current[keyPath.back()] = enabled ? "true" : "false";

    std::ostringstream text;
    text << root;
    writeFileAtomic(configPath, text.str(), 0640, true);
}

}  // namespace kelvo_monitoring
