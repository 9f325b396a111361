#pragma once
// The history wallet key file (kvl.wallet_file) tested the way the service will need it, without
// reading its content, and the readiness of the history command transport.
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/config.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

struct KvlWalletKeyStatus {
    std::filesystem::path path;     // kvl.wallet_file
    bool required = false;          // kvl.enabled, not kvl.queue_only, kvl.transport "command"
    bool exists = false;            // the status could be read (links followed)
    bool regular_file = false;
    bool non_empty = false;
    bool readable_now = false;      // access(R_OK) for the calling process
    bool service_check = false;     // the service-account test applies
    bool service_readable = false;  // the service account can read it (true without the test)
    bool mode_strict = false;       // (mode & 037) == 0
    std::int64_t size = 0;
    std::string mode = "missing";   // "0" + three octal digits, or "missing"
    std::string problem;            // the first problem found, "" when none
};

// The service's account and its group, both of this name, as the package creates them.
inline constexpr const char* kServiceAccount = "kelvo-monitoring";

// Never throws for file conditions: each becomes a flag and at most one problem text. The
// service-account test asks whether the account `serviceAccount` (or its group of the same
// name) can read the key.
KvlWalletKeyStatus kvlWalletProblems(const AgentConfig& config,
                                     const std::string& serviceAccount = kServiceAccount);
// exists, regular_file, non_empty, readable_now, service_readable and mode_strict all hold.
bool kvlWalletKeyUsable(const KvlWalletKeyStatus& status);
// The history command transport can hand events on: enabled, not queue-only, transport
// "command", an append command and a history block id, and a bridge command when the append
// command runs kelvo-kvl-append-event.
bool kvlAppendReady(const AgentConfig& config);
// The number of pending history rows, those not yet due included (at most one million).
std::size_t countPendingKvlEvents(StateStore& store);
// Prints the "Kelvo Protocol key" block on standard output; 2 when the key is required and not
// usable, else 0. Store errors while counting the queue propagate.
int printKvlKeyStatus(const AgentConfig& config, StateStore& store);

}  // namespace kelvo_monitoring
