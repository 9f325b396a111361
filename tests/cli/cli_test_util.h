#pragma once
// Shared set-up of the command-line tests: the program's path and a temporary configuration
// written by the real configuration writer, with every check switched off unless a test turns
// one on.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/config_writer.h"
#include "foundation/default_config.h"
#include "support/checks_off.h"
#include "support/child_process.h"
#include "support/installed_package.h"
#include "support/temp_dir.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"

namespace kelvo_cli_test {

inline const std::string kAgent = KELVO_BINARY_DIR "/src/cli/kelvo-monitoring-agent";

// A configuration in a temporary directory: database, wallet key and log beside config.yaml.
class AgentSetup {
public:
    AgentSetup() {
        config = kelvo_monitoring::defaultConfig();
        config.storage.local_db = dir.file("agent.db");
        config.kvl.wallet_file = dir.file("agent.kvl");
        kelvo_test::disableAllChecks(config.checks);
    }

    // Writes `config` to config.yaml and returns the path.
    std::string write() {
        kelvo_monitoring::writeConfigYaml(config, configPath());
        return configPath();
    }
    std::string configPath() const { return dir.file("config.yaml"); }
    std::string dbPath() const { return dir.file("agent.db"); }

    // Runs the program with --config and the words; KELVO_MONITORING_CONFIG is removed. The
    // program sees the machine as one without the agent's package (its unit, its directories).
    kelvo_test::ChildResult agent(std::vector<std::string> words,
                                  kelvo_test::EnvChanges env = {}) const {
        std::vector<std::string> argv = {kAgent, "--config", configPath()};
        argv.insert(argv.end(), words.begin(), words.end());
        env.insert(env.begin(), {"KELVO_MONITORING_CONFIG", std::nullopt});
        return kelvo_test::runChild(kelvo_test::withoutInstalledPackage(argv).value_or(argv), env);
    }

    kelvo_test::TempDir dir;
    kelvo_monitoring::AgentConfig config;
};

// Writes the configuration of `setup` (with the default service list), then narrows
// monitoring_commands.allowed_systemd_services to nginx alone and leaves remote_actions as the
// writer wrote it: the operator's edit that remote_actions overrides.
inline void writeNarrowedServices(AgentSetup& setup) {
    const std::string path = setup.write();
    std::string text = kelvo_test::readText(path);
    const std::string full = "  allowed_systemd_services:\n    - \"kelvo-monitoring-agent\"\n"
                             "    - \"nginx\"\n    - \"docker\"\n";
    const auto at = text.find(full);
    if (at != std::string::npos) text.replace(at, full.size(), "  allowed_systemd_services: [nginx]\n");
    setup.dir.write("config.yaml", text);
}

inline const std::string kServicesOverridden =
    "remote_actions.allowed_services overrides monitoring_commands.allowed_systemd_services";

// Every row's columns joined by "|" for a query on a database file.
inline std::vector<std::string> queryRows(const std::string& dbPath, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) row += "|";
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row += text ? reinterpret_cast<const char*>(text) : "";
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Runs SQL statements on a database file (test set-up); returns whether they all succeeded.
inline bool execSql(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Prepares the database of `setup` so that storing any check result fails with `message`, a store
// error that ends the iteration in the middle of a pass.
inline void failCheckResultWrites(const AgentSetup& setup, const std::string& message) {
    setup.agent({"incidents", "list"});  // creates the database and its schema
    execSql(setup.dbPath(), "CREATE TRIGGER forced_failure BEFORE INSERT ON check_results "
                            "BEGIN SELECT RAISE(ABORT, '" + message + "'); END;");
}

// Runs `passes` passes of a disk check that stays failing over the database of `setup`, in this
// process, every ten (one transaction) followed by the retention pass with the storage and history
// settings of setup.config: one lasting incident refreshed pass after pass, its history queued and
// never handed on.
inline void runLastingIncident(const AgentSetup& setup, int passes) {
    using namespace kelvo_monitoring;
    StateStore store(setup.dbPath());
    QueueingKvlHistoryWriter history(&setup.config, &store);
    IncidentEngine engine(&setup.config, &store, &history);
    const CheckResult failing("disk", "/", "/", Severity::Warning, "Disk usage high on /",
                              "disk / is 91.4% full (warning at 90%)", 91.4, "%", {{"mount", "/"}});
    for (int pass = 0; pass < passes;) {
        StoreTransaction transaction(store);
        for (int i = 0; i < 10 && pass < passes; ++i, ++pass) engine.processCheckResultAll(failing);
        transaction.commit();
        store.maintain(static_cast<std::int32_t>(setup.config.storage.max_local_incidents),
                       setup.config.storage.max_local_bytes, setup.config.telegram.alert_group_window_sec,
                       setup.config.kvl.queue_only);
    }
}

}  // namespace kelvo_cli_test
