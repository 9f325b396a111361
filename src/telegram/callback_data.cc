/*
 * Packs an action and its target into one button string within Telegram's size limit, and takes
 * such a string apart again. A target that is too long is replaced by a digest, which cannot be
 * turned back into the target, so the receiver has to compare it with the references of targets it
 * knows.
 */
#include "telegram/callback_data.h"

#include <cstdint>

#include "sdk/codec.h"
#include "sdk/crypto_provider.h"

namespace kelvo_monitoring {
namespace {

// 12 bytes make 24 hex digits, 25 with the mark, which leaves 38 of the 64 bytes for the action
// after the colon.
constexpr std::size_t kReferenceDigestBytes = 12;
constexpr char kReferenceMark = '#';

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string callbackReference(const std::string& target) {
    const kelvo::ByteView bytes(reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
    const kelvo::Bytes digest = kelvo::NativePqCryptoProvider().sha3_256(bytes);
    return kReferenceMark + kelvo::encodeHex(kelvo::ByteView(digest.data(), kReferenceDigestBytes));
}

bool isCallbackReference(const std::string& target) {
    if (target.size() != 1 + 2 * kReferenceDigestBytes || target[0] != kReferenceMark) return false;
    for (std::size_t i = 1; i < target.size(); ++i)
        if (!isLowerHex(target[i])) return false;
    return true;
}

std::string callbackData(const std::string& action, const std::string& target) {
    if (action.empty()) return "";
    std::string data = action + ":" + target;
    // "acknowledge:" takes 12 bytes, so a target of 52 bytes is still sent whole and one of 53
    // becomes a reference.
    if (data.size() <= kCallbackDataMaxBytes) return data;
    data = action + ":" + callbackReference(target);
    return data.size() <= kCallbackDataMaxBytes ? data : std::string();
}

bool splitCallbackData(const std::string& data, std::string& action, std::string& target) {
    const std::size_t colon = data.find(':');
    // Later colons stay in the target: "mute:a:b" gives "mute" and "a:b". On false the outputs are
    // untouched.
    if (colon == std::string::npos || colon == 0 || colon + 1 == data.size()) return false;
    action = data.substr(0, colon);
    target = data.substr(colon + 1);
    return true;
}

}  // namespace kelvo_monitoring
