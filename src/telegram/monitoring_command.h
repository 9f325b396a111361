#pragma once
// One monitoring command to run: read from the relay's command poll, or built by the command line for
// a local run.
#include <nlohmann/json.hpp>

#include <string>

namespace kelvo_monitoring {

struct MonitoringCommand {
    std::string command_id;
    std::string command;
    std::string server_name;
    std::string telegram_user_id;
    std::string recipient_ref;
    bool confirmed = false;
    nlohmann::json payload = nlohmann::json::object();
    nlohmann::json timing = nlohmann::json::object();
};

}  // namespace kelvo_monitoring
