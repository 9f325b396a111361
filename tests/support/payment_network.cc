#include "support/payment_network.h"

#include "support/service_key_files.h"

namespace kelvo_test {

PaymentNetwork::PaymentNetwork()
    : storage([](WsPeer& peer) {
          // The wallet is sent after one text message arrives, whatever that message says.
          peer.acceptUpgrade();
          peer.readText();
          peer.sendText(nlohmann::json{{"wallet_id", "StorageWa11et0000000000000000001"}}.dump());
          peer.waitForEnd();
      }) {
    relayA.setCompatiblePing("RelayWa11et000000000000000000002", "");
    relayB.setCompatiblePing("RelayWa11et000000000000000000003", "", 300);
    // Only relay A gets the registry, which names both relays and the storage node by their
    // running URLs.
    relayA.setRegistry(
        registryPayload(4, std::string(64, 'f'), {relayA.baseUrl(), relayB.baseUrl()}, {storage.url("/ws/")}));
    relayA.acceptTransfers(ledger);
    relayB.acceptTransfers(ledger);
}

void PaymentNetwork::configure(kelvo_monitoring::AgentConfig& config, const TempDir& dir) {
    config.storage.local_db = dir.file("state/agent.db");
    config.telegram.service_key_passphrase_file = dir.file("absent.pass");
    config.telegram.service_key_file =
        dir.write("service-key.json", validServiceKey(testSeed(), kPaymentAgentWallet, relayA.baseUrl()).dump());
}

void PaymentNetwork::priceList(RelayStandIn& api, const nlohmann::json& prices) {
    api.setRoute("/api/v1/wallet", {200, nlohmann::json{{"wallet_id", kPaymentRelayWallet}}.dump()});
    // Prices {"server_alert_basic": "0.25"} are served as {"prices_kvl": {"server_alert_basic":
    // "0.25"}}.
    api.setRoute("/api/v1/settings", {200, nlohmann::json{{"prices_kvl", prices}}.dump()});
}

void PaymentNetwork::payOnRelayTransport(kelvo_monitoring::AgentConfig& config, const TempDir& dir,
                                         RelayStandIn& api, const nlohmann::json& prices) {
    api.serveRestApi();
    priceList(api, prices);
    // Saved first because configure() overwrites local_db with a path under `dir`; restored right
    // after.
    const std::string database = config.storage.local_db;
    configure(config, dir);
    config.storage.local_db = database;
    config.telegram.transport = "service";
    config.telegram.api_base = api.apiBase();
}

}  // namespace kelvo_test
