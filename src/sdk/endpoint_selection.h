#pragma once
// Chooses the relay and the storage node the SDK talks to.
#include "sdk/kelvo_config.h"

namespace kelvo {

// With discovery on: fetches and reconciles the network registry from the bootstrap relays (falling
// back to the registry cache, then to the relays' peer lists), probes every candidate relay in
// parallel and keeps the fastest compatible one, then queries the storage candidates one by one and
// keeps the fastest that answers. With discovery off it only assembles the configured candidates.
// Throws KelvoError (protocol or network) when no usable relay or storage node is found, and lets the
// registry errors of a bootstrap relay escape. Every thread it starts has ended when it returns.
EndpointSelection selectEndpoints(const KelvoConfig& config);

}  // namespace kelvo
