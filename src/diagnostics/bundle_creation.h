#pragma once
// Turning one diagnostic request into a complete bundle on disk, on the caller's thread.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostic_request.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// Validates the request (refusals return with status "failed", or "confirmation_required" for an
// unconfirmed request of a profile whose require_confirmation is set, before anything is written),
// sweeps expired bundles, runs the collectors of the profile, scans for secrets left after
// redaction, writes redaction_report.json, summary.md, manifest.json and checksums.sha256 and,
// when the profile or the request asks, archives and splits the bundle. Archive failures give
// status "archive_failed"; any other error propagates.
DiagnosticResult createDiagnosticBundle(const AgentConfig& config, const DiagnosticRequest& request);

// Removes every "diag_" entry of the diagnostics directory whose modification time is more than
// max(1, retention.max_age_days) days ago, with the "<name>.tar*" archive and pieces beside it.
// Entries with other names are never touched; errors are passed over.
void sweepExpiredBundles(const AgentConfig& config);

// [{"file": <relative path>}] for every file of the bundle (redaction_report.json and
// checksums.sha256 aside) whose first 256 KiB still look like they hold a secret.
nlohmann::json scanBundleForPossibleSecrets(const std::filesystem::path& bundleDir);

}  // namespace kelvo_monitoring
