#pragma once
// The one door for history events: append builds, checks and queues an event in the database;
// flush hands due queued events to a spool directory or to the operator's append command.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

class KvlHistoryWriter {
public:
    virtual ~KvlHistoryWriter() = default;
    // Records one event of `type` built from `payload`.
    virtual void append(const std::string& type, const nlohmann::json& payload) = 0;
    // Delivers due events; returns how many were delivered by this call.
    virtual std::int32_t flush() = 0;
};

// The time limit of one run of kvl.append_command.
inline constexpr int kAppendCommandTimeoutSeconds = 300;

class QueueingKvlHistoryWriter : public KvlHistoryWriter {
public:
    // Borrows both; they must outlive the writer. Each run of the append command ends at
    // appendTimeoutSeconds (then killed, 5 s kill grace) as a failed delivery.
    QueueingKvlHistoryWriter(const AgentConfig* config, StateStore* store,
                             int appendTimeoutSeconds = kAppendCommandTimeoutSeconds);

    // Nothing while kvl.enabled is off. An event that fails validation is logged at Error
    // ("invalid kvl history event: <why>") and dropped. Store errors are thrown.
    void append(const std::string& type, const nlohmann::json& payload) override;
    // Nothing while kvl.enabled is off or kvl.queue_only is on. Lists up to kvl.max_batch (100
    // when below 1) due events and delivers each by kvl.transport ("spool" or "command"; any
    // other text fails with "kvl transport is queue-only"). A delivered event is marked sent; a
    // failed one stays pending with a retry (30 s doubled per failure, at most 3600 s). A flush
    // with failures writes one Warn with their count and the first error: at once for an error
    // other than the one last warned of (words holding digits aside) or the first after a flush
    // that delivered without failures, else at most hourly with the events failed in between
    // (kept under "kvl.flush_failure." in the key/value state). A failing append command's
    // output reaches last_error and the log with secret values redacted; a blank command fails
    // with "kvl.append_command is empty". Errors of listing, of scheduling a retry and of the
    // warning's state are thrown.
    std::int32_t flush() override;

private:
    const AgentConfig* config_;
    StateStore* store_;
    int appendTimeoutSeconds_;
};

// Writes the queued event into kvl.export_dir (created, 0750) as
// "<sanitized created_at>_<sanitized event_id>.json" holding the payload and a line feed, mode
// 0640, through an exclusively created 0600 temporary file renamed into place. Throws the
// file-system and "cannot write <path>" errors of its steps.
void writeKvlSpoolFile(const KvlConfig& kvl, const KvlQueueItem& item);

}  // namespace kelvo_monitoring
