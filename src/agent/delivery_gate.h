#pragma once
// Whether the delivery steps of one loop iteration, and on the bot transport its button poll, may
// still call the delivery peer (the Bot API or the relay). After a transport failure or a 429 the
// peer is left alone for the rest of the iteration, so a stalled peer costs one time limit per
// iteration; the wait a 429 names is kept in the state store ("telegram.delivery.retry_at"), so
// every later pass, and a restart, waits too.
#include <cstdint>

#include "store/state_store.h"
#include "telegram/http_exchange.h"

namespace kelvo_monitoring {

// The longest wait a peer's Retry-After is honoured for, in seconds.
inline constexpr std::int64_t kMaxDeliveryRetryAfterSec = 3600;

// One per loop iteration, shared by its delivery steps.
struct DeliveryGate {
    bool closed = false;  // the peer failed in transport, or asked to wait, during this iteration
};

// True while the gate is open and no stored wait lies ahead. Store errors propagate.
bool deliveryPeerOpen(StateStore& store, const DeliveryGate& gate);

// The wait the gate keeps for a 429 `transport` saw: its Retry-After cut to
// kMaxDeliveryRetryAfterSec; 0 when it named none.
std::int64_t keptRetryAfterSec(const HttpExchange& transport);

// Takes note of what one request saw: a transport failure or a 429 closes the gate; a 429's wait
// (at most kMaxDeliveryRetryAfterSec) is stored, counted from its second rounded up, so that it
// never ends early. True when the gate was closed by it.
bool noteDeliveryTransport(StateStore& store, DeliveryGate& gate, const HttpExchange& transport);

}  // namespace kelvo_monitoring
