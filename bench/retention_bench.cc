// The cost of a pass past the database cap: the retention pass (StateStore::maintain) with what a
// pass of a lasting incident writes before it (a check result, a refresh event of the incident and
// its history event, through the incident engine), over a database that holds 20 MB of rows that
// retention keeps (pending history events with a transport configured, which are never dropped)
// against a small database with the same incident and check results. Processor time of the
// process per pass, the ratio of the two, and the rebuilds (VACUUM) per 100 passes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_timing.h"
#include "foundation/default_config.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo_monitoring;
using kelvo_bench::processCpuSeconds;

constexpr std::uint64_t kKeptBytes = 20ULL * 1024 * 1024;

int countRebuild(unsigned, void* context, void*, void* sql) {
    if (std::string(static_cast<const char*>(sql)) == "VACUUM") ++*static_cast<long*>(context);
    return 0;
}

// One database in a temporary directory with a lasting incident, 1000 check results and, for the
// large one, kKeptBytes of pending history events; the default cap of 10 MB and a command
// transport (history that is pending is kept).
class PassDatabase {
public:
    explicit PassDatabase(bool large) {
        std::string pattern = (fs::temp_directory_path() / "kelvo-retention-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        config_ = defaultConfig();
        config_.storage.local_db = dir_ / "agent.db";
        config_.kvl.queue_only = false;
        config_.kvl.transport = "command";
        config_.kvl.append_command = "true";
        store_ = std::make_unique<StateStore>(config_.storage.local_db);
        history_ = std::make_unique<QueueingKvlHistoryWriter>(&config_, store_.get());
        engine_ = std::make_unique<IncidentEngine>(&config_, store_.get(), history_.get());
        engine_->processCheckResult(failing_);
        store_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                     "INSERT INTO check_results (check_type, check_name, target, state, level, message, value, "
                     "created_at, labels) SELECT 'disk', '/', '/', 'failed', 'warning', "
                     "'disk / is 91.4% full (warning at 90%)', 91.4, '2025-03-01T08:00:00Z', '{\"mount\":\"/\"}' FROM n");
        if (large) {
            // Copies of the incident's history event, each under an id of its own.
            store_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(kKeptBytes / 800) +
                         ") INSERT INTO kvl_sync_queue (event_id, payload, status, created_at) SELECT "
                         "'evt_kept_' || i, (SELECT payload FROM kvl_sync_queue LIMIT 1), 'pending', "
                         "'2025-03-01T08:00:00Z' FROM n");
        }
        store_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        store_->exec("VACUUM");
        store_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // The first passes settle what retention does once (the check results beyond the
        // newest 1000 of a full database); the ones measured are the lasting state.
        for (int i = 0; i < 5; ++i) pass();
        writeSeconds = retentionSeconds = 0;
        sqlite3_trace_v2(store_->db, SQLITE_TRACE_STMT, countRebuild, &rebuilds);
    }
    ~PassDatabase() {
        sqlite3_trace_v2(store_->db, 0, nullptr, nullptr);
        engine_.reset();
        history_.reset();
        store_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    PassDatabase(const PassDatabase&) = delete;
    PassDatabase& operator=(const PassDatabase&) = delete;

    // What a pass writes, then the retention pass; the processor time of each is added up.
    void pass() {
        const double t0 = processCpuSeconds();
        engine_->processCheckResultAll(failing_);
        const double t1 = processCpuSeconds();
        store_->maintain(static_cast<std::int32_t>(config_.storage.max_local_incidents), config_.storage.max_local_bytes,
                         config_.telegram.alert_group_window_sec, config_.kvl.queue_only);
        writeSeconds += t1 - t0;
        retentionSeconds += processCpuSeconds() - t1;
    }
    std::uint64_t size() { return store_->databaseSizeBytes(); }

    long rebuilds = 0;
    double writeSeconds = 0;
    double retentionSeconds = 0;

private:
    fs::path dir_;
    AgentConfig config_;
    CheckResult failing_{"disk", "/", "/", Severity::Warning, "Disk usage high on /",
                         "disk / is 91.4% full (warning at 90%)", 91.4, "%", {{"mount", "/"}}};
    std::unique_ptr<StateStore> store_;
    std::unique_ptr<QueueingKvlHistoryWriter> history_;
    std::unique_ptr<IncidentEngine> engine_;
};

void BM_RetentionPass(benchmark::State& state) {
    PassDatabase database(state.range(0) != 0);
    for (auto _ : state) database.pass();
    state.counters["database_mb"] = static_cast<double>(database.size()) / (1024.0 * 1024.0);
    const double passes = static_cast<double>(state.iterations());
    state.counters["rebuilds_per_100_passes"] = 100.0 * static_cast<double>(database.rebuilds) / passes;
    state.counters["write_us"] = 1e6 * database.writeSeconds / passes;
    state.counters["retention_us"] = 1e6 * database.retentionSeconds / passes;
}
// A fixed number of passes: the small database's check results grow with them (the large one's
// stay at the newest 1000), so that both read about as many.
constexpr int kPasses = 300;
BENCHMARK(BM_RetentionPass)->Arg(0)->Arg(20)->ArgName("kept_mb")->Iterations(kPasses)->Unit(benchmark::kMicrosecond);

// Both databases pass by pass, alternately; "ratio" is the large one's processor time over the
// small one's.
void BM_RetentionPassRatio(benchmark::State& state) {
    PassDatabase small(false);
    PassDatabase large(true);
    double smallSeconds = 0;
    double largeSeconds = 0;
    kelvo_bench::alternate(state, [&] { small.pass(); }, [&] { large.pass(); }, smallSeconds, largeSeconds);
    const double passes = static_cast<double>(state.iterations());
    state.counters["small_us"] = 1e6 * smallSeconds / passes;
    state.counters["large_us"] = 1e6 * largeSeconds / passes;
    state.counters["ratio"] = largeSeconds / smallSeconds;
    state.counters["large_rebuilds_per_100"] = 100.0 * static_cast<double>(large.rebuilds) / passes;
    state.counters["large_mb"] = static_cast<double>(large.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RetentionPassRatio)->Iterations(kPasses)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
