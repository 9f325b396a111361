#pragma once
// The sections of the agent's manual page that come from the code itself, so that the page cannot
// drift from what the program reads and writes: the environment it reads and its default files.
#include <string>

namespace kelvo_monitoring {

// help2man include text: an [ENVIRONMENT] section (KELVO_MONITORING_CONFIG, then every
// environment override in the order it is applied, each with the setting it replaces and how its
// value is read) and a [FILES] section (the default paths of the configuration, the database, the
// log, the history spool, the diagnostic bundles, the service key and the history wallet key).
std::string manualPageSections();

}  // namespace kelvo_monitoring
