#pragma once
// The seven areas of a bundle, one collector each: every collector creates <bundle_dir>/<area>
// and runs its fixed list of commands through runCollector, one file per command.
#include "diagnostics/diagnostic_request.h"

namespace kelvo_monitoring {

void collectSystem(BundleContext& context);
// Also measures every configured disk path that exists (du, large files).
void collectDisk(BundleContext& context);
void collectSecurity(BundleContext& context);
void collectHardware(BundleContext& context);
// Journal windows default to "-2 hours" for the incident profile, "-30 minutes" otherwise.
void collectLogs(BundleContext& context);
// Leaves one skipped record when disabled, when the container name is refused or without docker.
void collectDocker(BundleContext& context);
// Reaches the request's target only when the name check accepts it.
void collectNetwork(BundleContext& context);

}  // namespace kelvo_monitoring
