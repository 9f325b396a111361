/*
 * Turns the facts of one finished check into a record stamped with its own creation time.
 */
#include "store/check_result.h"

#include <utility>

#include "foundation/time_utils.h"

namespace kelvo_monitoring {

// Tests the parameter level_, not the member level: problem is declared before level, so the
// member is still uninitialized here. Info gives false, any other severity true.
CheckResult::CheckResult(std::string check_type_, std::string check_name_, std::string target_,
                         Severity level_, std::string title_, std::string message_, double value_,
                         std::string unit_, std::map<std::string, std::string> labels_)
    : check_type(std::move(check_type_)),
      check_name(std::move(check_name_)),
      target(std::move(target_)),
      problem(level_ != Severity::Info),
      level(level_),
      title(std::move(title_)),
      message(std::move(message_)),
      value(value_),
      unit(std::move(unit_)),
      labels(std::move(labels_)),
      created_at(nowIso8601()) {}

}  // namespace kelvo_monitoring
