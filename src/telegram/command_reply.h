#pragma once
// The reply of one monitoring command: what the commands produce and the relay client posts back.
#include <nlohmann/json.hpp>

#include <string>

namespace kelvo_monitoring {

struct CommandReply {
    bool ok = true;
    std::string status = "ok";               // "ok" or "failed"
    std::string text;                        // Telegram HTML
    nlohmann::json buttons = nlohmann::json::array();
    nlohmann::json documents = nlohmann::json::array();
    nlohmann::json timing = nlohmann::json::object();
};

}  // namespace kelvo_monitoring
