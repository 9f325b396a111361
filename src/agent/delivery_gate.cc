#include "agent/delivery_gate.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

constexpr const char* kRetryAtKey = "telegram.delivery.retry_at";

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

bool deliveryPeerOpen(StateStore& store, const DeliveryGate& gate) {
    if (gate.closed) return false;
    const std::optional<std::int64_t> retryAt = epochSecondsFromIso8601(store.getState(kRetryAtKey, ""));
    if (!retryAt) return true;
    // Whole seconds cut down: the stored second has begun only once this reaches it.
    const std::int64_t now = nowSeconds();
    // A wait further ahead than any the gate stores (the clock was set back) is over; the second
    // the 429 came in is stored whole.
    return *retryAt <= now || *retryAt - now > kMaxDeliveryRetryAfterSec + 1;
}

std::int64_t keptRetryAfterSec(const HttpExchange& transport) {
    return std::clamp<std::int64_t>(transport.retry_after_sec, 0, kMaxDeliveryRetryAfterSec);
}

bool noteDeliveryTransport(StateStore& store, DeliveryGate& gate, const HttpExchange& transport) {
    if (transport.status == 429) {
        gate.closed = true;
        if (const std::int64_t wait = keptRetryAfterSec(transport); wait > 0)
            store.setState(kRetryAtKey, iso8601FromEpochSeconds(nowSecondsRoundedUp() + wait));
        return true;
    }
    if (transport.transport_failed) {
        gate.closed = true;
        return true;
    }
    return false;
}

}  // namespace kelvo_monitoring
