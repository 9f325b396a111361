/*
 * Turns a configuration into one relay and one storage node by narrowing candidates in stages.
 * Bootstrap URLs yield registry snapshots, these are reconciled into relay and storage lists, and
 * measured round trips then decide. One EndpointSelection is filled along the way, and the relay
 * fields must be set before storage hosts are fetched, because fetchStorageHosts receives the
 * partly filled record. Relay work runs in parallel waves, while storage nodes are queried in
 * sequence.
 */
#include "sdk/endpoint_selection.h"

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "sdk/endpoint_url.h"
#include "sdk/kelvo_error.h"
#include "sdk/registry_cache.h"
#include "sdk/registry_snapshot.h"
#include "sdk/relay_discovery.h"
#include "sdk/storage_wallet_probe.h"

namespace kelvo {
namespace {

// Runs `task` once per URL, each on a thread of its own, and collects the results in start order.
// An error of a task is raised when its result is collected; the remaining futures are discarded
// and their destructors wait for their threads.
template <typename Task>
auto runWave(const std::vector<std::string>& urls, std::int64_t timeoutMs, Task task) {
    using Result = decltype(task(std::string(), timeoutMs));
    std::vector<std::future<Result>> futures;
    futures.reserve(urls.size());
    // The explicit async policy stops the library from deferring a task until get(), which would
    // run the wave one URL at a time.
    for (const std::string& url : urls) futures.push_back(std::async(std::launch::async, task, url, timeoutMs));
    std::vector<Result> results;
    results.reserve(futures.size());
    for (auto& future : futures) results.push_back(future.get());
    return results;
}

[[noreturn]] void fail(KelvoError::Kind kind, const char* message) { throw KelvoError(kind, message); }

std::vector<std::string> bootstrapCandidates(const KelvoConfig& config) {
    std::vector<std::string> candidates;
    if (!config.preferred_relay_url.empty()) candidates.push_back(normalizeRelayBaseUrl(config.preferred_relay_url));
    candidates.push_back(normalizeRelayBaseUrl(config.relay_url));
    for (const std::string& url : config.bootstrap_relay_urls) candidates.push_back(normalizeRelayBaseUrl(url));
    candidates.push_back(normalizeRelayBaseUrl(kBuiltinBootstrapRelayUrl1));
    candidates.push_back(normalizeRelayBaseUrl(kBuiltinBootstrapRelayUrl2));
    return dedupeTrimmed(std::move(candidates));
}

// Merges the snapshots of the greatest revision; throws when they disagree or list no relay while
// the network is declared. Nothing when no snapshot came back or the merge has no relay.
std::optional<NetworkRegistrySnapshot> reconcile(const std::vector<NetworkRegistrySnapshot>& snapshots) {
    if (snapshots.empty()) return std::nullopt;
    const NetworkRegistrySnapshot* reference = &snapshots.front();
    // The strict comparison keeps the earliest snapshot among equal revisions. With revisions 4, 7
    // and 7 the second becomes the reference, and the loop below skips the 4 instead of treating
    // it as a disagreement.
    for (const NetworkRegistrySnapshot& snapshot : snapshots)
        if (snapshot.registry_revision > reference->registry_revision) reference = &snapshot;

    NetworkRegistrySnapshot merged;
    merged.registry_revision = reference->registry_revision;
    merged.registry_snapshot_hash = reference->registry_snapshot_hash;
    std::vector<std::string> relays;
    std::vector<std::string> storage;
    for (const NetworkRegistrySnapshot& snapshot : snapshots) {
        if (snapshot.registry_revision != reference->registry_revision) continue;
        if (snapshot.registry_snapshot_hash != reference->registry_snapshot_hash)
            fail(KelvoError::Kind::protocol, "Relay registry snapshots disagree at the same revision");
        relays.insert(relays.end(), snapshot.relay_urls.begin(), snapshot.relay_urls.end());
        storage.insert(storage.end(), snapshot.storage_urls.begin(), snapshot.storage_urls.end());
        // The merge carries the newest observation time and counts as declared as soon as one
        // snapshot of this revision says so.
        merged.observed_at = std::max(merged.observed_at, snapshot.observed_at);
        merged.network_declared = merged.network_declared || snapshot.network_declared;
    }
    merged.relay_urls = dedupeTrimmed(std::move(relays));
    merged.storage_urls = dedupeTrimmed(std::move(storage));
    merged.from_cache = false;
    if (!merged.relay_urls.empty()) return merged;
    // Throwing here keeps the caller from falling back to the cache or the peer lists; returning
    // nothing is what permits that fallback.
    if (merged.network_declared) fail(KelvoError::Kind::protocol, "Network Registry contains no active compatible Relay");
    return std::nullopt;
}

}  // namespace

EndpointSelection selectEndpoints(const KelvoConfig& config) {
    // A zero or negative setting becomes 5000 ms, which differs from the record's own default of
    // 2000.
    const std::int64_t timeoutMs = config.discovery_timeout_ms > 0 ? config.discovery_timeout_ms : 5000;
    const std::vector<std::string> bootstrap = bootstrapCandidates(config);
    EndpointSelection selection;
    std::vector<std::string> relayCandidates = bootstrap;
    std::optional<NetworkRegistrySnapshot> registry;

    if (config.discovery_enabled) {
        // Checked only for discovery; with it off, other network ids and versions pass through
        // this function.
        if (config.network_id != "morvane" || config.protocol_version != 3)
            fail(KelvoError::Kind::protocol, "Endpoint discovery network or protocol is incompatible");

        std::vector<NetworkRegistrySnapshot> snapshots;
        // An empty result is skipped, so one bootstrap relay with a snapshot is enough, but a task
        // that throws ends the whole selection.
        for (auto& snapshot : runWave(bootstrap, timeoutMs, fetchRegistryFromBootstrap))
            if (snapshot) snapshots.push_back(std::move(*snapshot));
        registry = reconcile(snapshots);
        // The cache is written only from a live answer and read only when the live relays produced
        // no registry.
        if (registry) writeRegistryCache(config, *registry);
        else registry = readRegistryCache(config);

        if (registry) {
            relayCandidates = registry->relay_urls;
            selection.registry_revision = registry->registry_revision;
            selection.registry_snapshot_hash = registry->registry_snapshot_hash;
            selection.registry_from_cache = registry->from_cache;
        } else {
            // Without a registry the peer lists supply the relays, joined in bootstrap order, and
            // the revision fields of the selection keep their defaults.
            std::vector<std::string> peers;
            for (auto& list : runWave(bootstrap, timeoutMs, fetchRelayPeers)) peers.insert(peers.end(), list.begin(), list.end());
            relayCandidates = dedupeTrimmed(std::move(peers));
            if (relayCandidates.empty()) fail(KelvoError::Kind::network, "No live Relay registry and no fresh cached topology");
        }
    }

    // Provisional when discovery is on, since probing replaces relay_url below; the list itself
    // keeps candidates that turn out to be unreachable.
    selection.relay_urls = relayCandidates;
    if (!relayCandidates.empty()) selection.relay_url = relayCandidates.front();

    std::vector<StorageHost> storageCandidates;
    if (config.discovery_enabled) {
        // Points into probes, so that vector must stay alive and unchanged until the fields have
        // been copied.
        const RelayProbe* chosen = nullptr;
        const std::vector<RelayProbe> probes = runWave(relayCandidates, timeoutMs, probeRelay);
        for (const RelayProbe& probe : probes) {
            if (!probe.compatible) continue;
            // Strictly less, so a tie goes to the earlier candidate: with round trips of 40, 25
            // and 25 the second wins.
            if (chosen == nullptr || probe.rtt_ms < chosen->rtt_ms) chosen = &probe;
        }
        if (chosen == nullptr) fail(KelvoError::Kind::network, "No reachable compatible Relay from Registry topology");
        selection.relay_url = chosen->url;
        selection.relay_wallet_id = chosen->wallet_id;
        selection.relay_pub_key = chosen->pub_key;
        selection.relay_rtt_ms = chosen->rtt_ms;

        if (registry) {
            // The registry lists URLs only, so an empty wallet id is handed on to
            // queryNodeWalletId.
            for (const std::string& url : registry->storage_urls) storageCandidates.push_back({url, ""});
            if (storageCandidates.empty())
                fail(KelvoError::Kind::protocol, "Network Registry contains no active compatible Storage");
        } else {
            storageCandidates = fetchStorageHosts(config, selection);
        }
    } else {
        storageCandidates = configuredStorageNodes(config);
    }

    // Lists the candidates in their order, before reachability is known; the front one is then a
    // provisional choice that stands when discovery is off.
    for (const StorageHost& host : storageCandidates) selection.storage_urls.push_back(host.url);
    if (!storageCandidates.empty()) {
        selection.storage_ws_url = storageCandidates.front().url;
        selection.storage_wallet_id = storageCandidates.front().wallet_id;
    }

    if (config.discovery_enabled) {
        std::optional<StorageWalletProbe> best;
        for (const StorageHost& host : storageCandidates) {
            // Runs one node after another, so the time spent on each adds to the total; as with
            // relays, the earlier node wins a tie.
            StorageWalletProbe probe = queryNodeWalletId(config, host.url, host.wallet_id);
            if (!probe.reachable) continue;
            if (!best || probe.latency_ms < best->latency_ms) best = std::move(probe);
        }
        if (!best) fail(KelvoError::Kind::network, "No reachable compatible Storage from Registry topology");
        selection.storage_ws_url = best->ws_url;
        selection.storage_wallet_id = best->wallet_id;
        selection.storage_rtt_ms = best->latency_ms;
    }

    // Last resort for a choice that is still empty, for example with discovery off and no storage
    // candidate; an empty setting stays empty here too.
    if (selection.relay_url.empty()) selection.relay_url = normalizeRelayBaseUrl(config.relay_url);
    if (selection.storage_ws_url.empty()) selection.storage_ws_url = normalizeStorageWsUrl(config.storage_ws_url);
    return selection;
}

}  // namespace kelvo
