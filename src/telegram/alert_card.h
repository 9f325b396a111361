#pragma once
// The Russian HTML alert card of an alert payload: a firing form (heading by severity, summary
// lines, detail lines by check kind and detail mode, top processes, hints) and a resolved form;
// grouped load alerts get the server-load card.
#include <nlohmann/json.hpp>

#include <string>

#include "foundation/config.h"

namespace kelvo_monitoring {

// The card text, not shortened, valid UTF-8. Missing members only remove lines; a document,
// "template_vars" or "diagnostic" that is not an object, or a text member of another JSON type,
// throws nlohmann::json::type_error.
std::string renderAlertCard(const nlohmann::json& alert, const AgentConfig& config);

}  // namespace kelvo_monitoring
