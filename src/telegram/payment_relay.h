#pragma once
// The relays a wallet transfer is posted to, found by the SDK's endpoint discovery.
#include <string>
#include <vector>

#include "foundation/config.h"
#include "sdk/kelvo_config.h"
#include "telegram/service_key.h"

namespace kelvo_monitoring {

// The SDK configuration of payment discovery: the network's fixed values, the first relay from the
// service key (else kvl.relay_url, else the first built-in relay), kvl.storage_ws_url, and the
// registry cache file network-cache/registry-v3.json beside the database (empty when the database
// path has no directory part).
kelvo::KelvoConfig paymentDiscoveryConfig(const AgentConfig& config, const ServiceKey& key);

// Relay base URLs to try in order: the selected relay, then the selection's relay list, each
// normalised, blanks and repeats dropped. May be empty. Raises what selectEndpoints raises.
std::vector<std::string> resolvePaymentRelayUrl(const AgentConfig& config, const ServiceKey& key);

}  // namespace kelvo_monitoring
