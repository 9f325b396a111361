#pragma once
// A small relay network that takes wallet payments, for tests of what pays: relay A answers pings at
// once and relay B a little later (so discovery orders them A, B), one storage node that names its
// wallet, one transfer ledger that both relays book in, and a valid service key whose relay is A.
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "support/websocket_stand_in.h"

namespace kelvo_test {

inline const std::string kPaymentRelayWallet = "RelayWa11et000000000000000000001";
inline const std::string kPaymentAgentWallet = "AgentWallet0000000000000000000001";

class PaymentNetwork {
public:
    PaymentNetwork();

    // Points the configuration at the network: the service key (plain form, testSeed()) written
    // into `dir`, the database (and so the registry cache) under `dir`, no passphrase file.
    void configure(kelvo_monitoring::AgentConfig& config, const TempDir& dir);
    // Makes `api` (serving the REST API) announce the relay wallet and the given price list.
    static void priceList(RelayStandIn& api, const nlohmann::json& prices);
    // Telegram on the relay transport of `api` (its REST API served, `prices` announced), paying
    // through this network as configure() sets it up, with the configuration's database kept.
    void payOnRelayTransport(kelvo_monitoring::AgentConfig& config, const TempDir& dir, RelayStandIn& api,
                             const nlohmann::json& prices);

    WebSocketStandIn storage;
    RelayStandIn relayA;
    RelayStandIn relayB;
    TransferLedger ledger;
};

}  // namespace kelvo_test
