/*
 * Turns the busiest rows of ps into a JSON array kept as text. The sort key picks the ps ordering,
 * the shell cuts the list to five rows, and the parser makes one object per readable row. When ps
 * is missing or the command fails, the answer is "[]", so callers get valid JSON either way.
 */
#include <sstream>

#include <nlohmann/json.hpp>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "checks/resource_checks.h"

namespace kelvo_monitoring {

std::string topProcessesFromPs(const std::string& psOutput) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& line : splitLines(psOutput)) {
        std::istringstream in(line);
        long long pid = 0;
        std::string user;
        std::string name;
        double cpu = 0.0;
        double mem = 0.0;
        if (!(in >> pid >> user >> name >> cpu >> mem)) continue;
        std::string rest;
        std::getline(in, rest);
        const std::string args = trimCopy(rest);
        nlohmann::json item;
        item["pid"] = pid;
        item["user"] = user;
        item["name"] = name;
        item["cpu"] = cpu;
        item["mem"] = mem;
        // Command lines can carry passwords or tokens, so the text is redacted before it enters
        // the list.
        item["cmd"] = redactCheckText(args.empty() ? name : args, 120);
        list.push_back(std::move(item));
    }
    // dump() throws on invalid UTF-8 by default, and process arguments may hold any bytes; the
    // replace handler substitutes them instead.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string topProcesses(const std::string& sortKey) {
    const std::string sortField = sortKey == "mem" ? "-pmem" : "-pcpu";
    // The cpu and load checks of one pass share the CPU-sorted list.
    return passCached("top_processes " + sortField, [&] {
        if (!commandExists("ps")) return std::string("[]");
        const CommandResult result = runCheckCommand(
            {"/bin/bash", "-lc", "ps -eo pid=,user=,comm=,pcpu=,pmem=,args= --sort=" + sortField + " | head -n 5"});
        if (result.exit_code != 0) return std::string("[]");
        return topProcessesFromPs(result.output);
    });
}

}  // namespace kelvo_monitoring
