#pragma once
// The callback data of an alert card's buttons, "<action>:<target>", where the target is the card's
// incident id or load card key, or, when that would not fit Telegram's 64 bytes, a short reference
// to it ("#" and 24 hex digits of its SHA3-256) that the agent resolves when the button is pressed.
#include <cstddef>
#include <string>

namespace kelvo_monitoring {

// Telegram takes callback data of 1 to 64 bytes.
inline constexpr std::size_t kCallbackDataMaxBytes = 64;

// "<action>:<target>" when it fits kCallbackDataMaxBytes, else "<action>:" + callbackReference
// (target); "" when the action is empty or too long even for the reference.
std::string callbackData(const std::string& action, const std::string& target);

// "#" and the first 12 bytes of the target's SHA3-256 in lowercase hex (25 bytes).
std::string callbackReference(const std::string& target);
// True for a text of callbackReference's form.
bool isCallbackReference(const std::string& target);

// Splits callback data "<action>:<target>" at its first ":"; false unless both parts are non-empty.
bool splitCallbackData(const std::string& data, std::string& action, std::string& target);

}  // namespace kelvo_monitoring
