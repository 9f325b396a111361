#pragma once
// The DNS check (section checks.dns): resolves each configured name with dig (or, for address
// records when dig is missing, with getent), compares the answer with the expected records and,
// with a store, reports a changed record set.
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per entry, in order; empty when disabled. Keeps "dns.records.<subject>" for entries
// with alert_on_change when a store is attached. Errors of the command runner and the store
// propagate.
std::vector<CheckResult> checkDns(const CheckContext& context);

// The lookup pipelines: sorted, unique answer lines without a trailing dot, and every address
// the system resolver returns.
std::string digScript(const std::string& type, const std::string& domain);
std::string getentScript(const std::string& domain);

}  // namespace kelvo_monitoring
