/*
 * Folds several docker commands into one result with a level, a list of issues and a set of
 * counters. The container listing comes first and fills the set of seen names, which the search
 * for missing containers and the name hash both depend on. Restart counts are asked per container
 * during that walk, and the resource snapshot follows as a separate step. Each finding appends an
 * issue and can only raise the level. The hash of the names is compared with the one kept in the
 * store and then replaces it.
 */
#include "checks/containers_health_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "foundation/config.h"
#include "checks/ubuntu_health_check.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

using Labels = std::map<std::string, std::string>;

// The only state this check keeps between runs; under another key the next run would count as a
// first run.
constexpr const char* kNamesHashKey = "containers_health.docker.names_hash";

// Levels are plain integers from 0 to 2 until containersResult casts them to Severity. Taking the
// maximum makes the order of findings irrelevant: a later 1 cannot undo an earlier 2.
void raiseTo(int& level, int to) { level = std::max(level, to); }

// Empty fields are kept so that positions hold: "a", tab, tab, "b" gives three fields with an
// empty middle one. A line without a tab gives one field, so the result has at least one element.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

// A percent text of docker stats; one that cannot be read counts as 0.
double percentOrZero(const std::string& text) {
    try {
        return parsePercent(text);
    } catch (const std::invalid_argument&) {
        return 0.0;
    } catch (const std::out_of_range&) {
        return 0.0;
    }
}

// The search is case-sensitive, which is why the status is lowered before it is tested.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

CheckResult containersResult(int level, const std::string& title, const std::string& message, double value,
                             Labels labels) {
    return CheckResult("containers_health", "containers_health", "docker", static_cast<Severity>(level), title,
                       message, value, "", std::move(labels));
}

}  // namespace

std::vector<CheckResult> checkContainersHealth(const CheckContext& context) {
    const AgentConfig& config = *context.config;
    const ContainersHealthCheckConfig& section = config.checks.containers_health;
    if (!section.enabled) return {};
    if (!section.docker) return {containersResult(0, "Containers health", "docker provider disabled", 0.0, {})};
    if (!commandExists("docker")) {
        return {containersResult(0, "Containers health skipped", "docker command not installed", 0.0,
                                 {{"provider", "docker"}, {"status", "skipped"}})};
    }

    // The -a option lists stopped containers too; without it they would turn up as missing or not
    // at all. Tabs separate the columns because a status such as "Up 3 hours" contains blanks.
    CommandResult listing = runCheckCommand({"docker", "ps", "-a", "--format", "{{.Names}}\t{{.Status}}\t{{.Image}}"});
    // Without a listing nothing below has a basis, so the check ends here with level 1 and leaves
    // the stored hash untouched.
    if (listing.exit_code != 0) {
        return {containersResult(1, "Containers health unavailable", redactCheckText(listing.error, 200), 0.0, {})};
    }

    int level = 0;
    std::vector<std::string> issues;
    std::set<std::string> seen;
    int total = 0, running = 0, unhealthy = 0, restarting = 0, stopped = 0;

    for (const std::string& line : splitLines(listing.output)) {
        std::vector<std::string> fields = splitTabs(line);
        if (fields.empty() || fields[0].empty()) continue;
        ++total;
        const std::string& name = fields[0];
        seen.insert(name);
        // splitLines trims each line, which also removes trailing tabs, so a line with empty last
        // columns can have fewer fields than the format names.
        const std::string status = fields.size() > 1 ? toLowerCopy(fields[1]) : "";
        const bool important = std::find(section.important_containers.begin(), section.important_containers.end(),
                                         name) != section.important_containers.end();
        // The level for a bad state of this container: 2 when it is configured as important,
        // otherwise 1.
        const int findingLevel = important ? 2 : 1;

        // The status tests are independent, not alternatives. "up 2 hours (unhealthy)" counts as
        // running and as unhealthy, so the counters need not add up to the total.
        if (contains(status, "up")) ++running;
        if (contains(status, "unhealthy")) {
            ++unhealthy;
            issues.push_back(name + " unhealthy");
            raiseTo(level, findingLevel);
        }
        if (contains(status, "restarting")) {
            ++restarting;
            issues.push_back(name + " restarting");
            raiseTo(level, findingLevel);
        }
        if (contains(status, "exited") || contains(status, "dead")) {
            ++stopped;
            issues.push_back(name + " not running");
            raiseTo(level, findingLevel);
        }

        // One extra command per container, since the listing has no restart count. A failed
        // inspect counts as 0 restarts and does not fail the check.
        CommandResult inspected = runCheckCommand({"docker", "inspect", "--format", "{{.RestartCount}}", name});
        const int restarts = inspected.exit_code == 0 ? firstInteger(inspected.output) : 0;
        // Tested from the higher limit down, so one container yields one restart issue. With
        // limits 3 and 10, 12 restarts raise an important container to 2 and another to 1, while 5
        // restarts raise either to 1.
        if (restarts >= section.restart_critical_count) {
            issues.push_back(name + " restarts=" + std::to_string(restarts));
            raiseTo(level, findingLevel);
        } else if (restarts >= section.restart_warning_count) {
            issues.push_back(name + " restarts=" + std::to_string(restarts));
            raiseTo(level, 1);
        }
    }

    // Works only after the listing loop has filled the seen names. A stopped container was listed
    // and so is not missing; an absent one raises the level to 2 whichever list names it.
    auto reportMissing = [&](const std::string& name) {
        if (name.empty() || seen.count(name) != 0) return;
        issues.push_back(name + " missing");
        raiseTo(level, 2);
    };
    for (const DockerContainerItem& item : config.checks.docker.containers) reportMissing(item.name);
    for (const std::string& name : section.important_containers) reportMissing(name);

    int criticalTier = 0;
    int warningTier = 0;
    CommandResult stats =
        runCheckCommand({"docker", "stats", "--no-stream", "--format", "{{.Name}}\t{{.CPUPerc}}\t{{.MemPerc}}"});
    // A failed snapshot only omits the resource findings; what the listing showed is still
    // reported.
    if (stats.exit_code == 0) {
        for (const std::string& line : splitLines(stats.output)) {
            std::vector<std::string> fields = splitTabs(line);
            // Pads short lines so that indexes 1 and 2 exist; an empty percent text then reads as
            // 0.
            fields.resize(std::max<std::size_t>(fields.size(), 3));
            const std::string& name = fields[0];
            const double cpu = percentOrZero(fields[1]);
            const double ram = percentOrZero(fields[2]);
            // One of the two values is enough, and a value equal to its limit counts. With a
            // critical CPU limit of 90, 90.0 is critical however low the memory share is.
            if (cpu >= section.cpu_critical_percent || ram >= section.ram_critical_percent) {
                ++criticalTier;
                issues.push_back(name + " resource critical");
                raiseTo(level, 2);
            } else if (cpu >= section.cpu_warning_percent || ram >= section.ram_warning_percent) {
                ++warningTier;
                issues.push_back(name + " resource warning");
                raiseTo(level, 1);
            }
        }
    }

    // Sorted names make the hash independent of the order in which docker lists them, and the line
    // feed keeps the names "a" and "bc" distinct from "ab" and "c".
    std::string joined;
    for (const std::string& name : seen) {  // std::set keeps ascending byte order
        if (!joined.empty()) joined += '\n';
        joined += name;
    }
    const std::string hash = fnv1aHex(joined);
    bool listChanged = false;
    if (context.store != nullptr) {
        const std::string previous = context.store->getState(kNamesHashKey, "");
        // An empty previous value means a first run and not a change. Only names are hashed, so a
        // container recreated under the same name goes unnoticed, and a change sets a label
        // without raising the level.
        listChanged = !previous.empty() && previous != hash;
        context.store->setState(kNamesHashKey, hash);
    }

    // Six issues are spelled out and the rest counted: eight issues end in ", +2".
    const std::string message =
        issues.empty() ? "Containers ok, running=" + std::to_string(running) : summarizeList(issues, 6);
    Labels labels{
        {"provider", "docker"},
        {"running", std::to_string(running)},
        {"total", std::to_string(total)},
        {"unhealthy", std::to_string(unhealthy)},
        {"restarting", std::to_string(restarting)},
        {"exited", std::to_string(stopped)},
        {"high_cpu", std::to_string(criticalTier)},
        {"high_ram", std::to_string(warningTier)},
        {"list_changed", listChanged ? "true" : "false"},
        {"summary", message},
    };
    // The value adds up states, not containers, so one that matches two of them is counted twice.
    return {containersResult(level, "Containers health", message,
                             static_cast<double>(unhealthy + restarting + stopped), std::move(labels))};
}

}  // namespace kelvo_monitoring
