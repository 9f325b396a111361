/*
 * Runs "docker inspect" once per configured container and turns the printed line into one result.
 * The format template from the header fixes the order of the three fields, and parseDockerInspect
 * reads them back in that same order, so the two must change together. checkDocker then compares
 * status, health and restart count with the configuration. A container whose inspect call fails
 * gets its own critical result and the loop goes on to the next one.
 */
#include "checks/docker_check.h"

#include <map>
#include <sstream>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// For "running healthy 3" this gives status "running", health "healthy" and restarts 3. Once one
// extraction fails the stream stays failed, so a short line leaves the later fields at their
// defaults.
DockerInspectFields parseDockerInspect(const std::string& output) {
    DockerInspectFields fields;
    std::istringstream in(trimCopy(output));
    in >> fields.status >> fields.health;
    // Read into a local first: a failed extraction still writes to its target (the largest value
    // on overflow), and the field must then keep its 0.
    std::int64_t restarts = 0;
    if (in >> restarts) fields.restarts = restarts;
    return fields;
}

std::vector<CheckResult> checkDocker(const CheckContext& context) {
    const DockerCheckConfig& section = context.config->checks.docker;
    if (!section.enabled) return {};

    if (!commandExists("docker")) {
        return {CheckResult("docker", "docker", "docker", Severity::Warning, "Docker check unavailable",
                            "docker command not found", 0.0, "", {})};
    }

    std::vector<CheckResult> results;
    for (const DockerContainerItem& item : section.containers) {
        const CommandResult run =
            runCheckCommand({"docker", "inspect", "--format", kDockerInspectFormat, item.name});
        // Any nonzero exit ends here, whatever its cause; the redacted error output in the message
        // tells which it was.
        if (run.exit_code != 0) {
            results.emplace_back("docker", item.name, item.name, Severity::Critical,
                                 "Docker container missing", redactCheckText(run.error, 200), 0.0, "",
                                 std::map<std::string, std::string>{});
            continue;
        }
        const DockerInspectFields fields = parseDockerInspect(run.output);
        const bool statusOk = fields.status == item.required_status;
        // "none" is what the template prints for a container without a health check. Other words,
        // such as "starting" or "unhealthy", count as a failure.
        const bool healthOk =
            fields.health.empty() || fields.health == "none" || fields.health == "healthy";
        bool ok = statusOk && healthOk;
        // The threshold itself already fails: with a threshold of 5, a count of 4 passes and 5
        // does not.
        if (section.detect_restart_loop && fields.restarts >= section.restart_loop_threshold) ok = false;

        // A failing container can break several rules at once; the title names the first in the
        // order status, health, restarts.
        const char* title = !statusOk   ? "Docker container status mismatch"
                            : !healthOk ? "Docker container unhealthy"
                                        : "Docker restart loop detected";
        std::map<std::string, std::string> labels{
            {"status", fields.status},
            {"required_status", item.required_status},
            {"health", fields.health},
            {"restart_count", std::to_string(fields.restarts)},
            {"restart_loop_threshold", std::to_string(section.restart_loop_threshold)},
        };
        results.emplace_back("docker", item.name, item.name, ok ? Severity::Info : Severity::Critical,
                             title,
                             "container status=" + fields.status + " health=" + fields.health +
                                 " restarts=" + std::to_string(fields.restarts),
                             static_cast<double>(fields.restarts), "", std::move(labels));
    }
    return results;
}

}  // namespace kelvo_monitoring
