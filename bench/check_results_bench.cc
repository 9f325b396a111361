// The cost of a pass's check results in the incident engine over a database full of earlier
// results: every result of a pass is stored, and each failing one refreshes its lasting incident
// with the average and the maximum of its check over the last 5 minutes. A database of 1 000 000
// check results (what a database without a cap holds after months) and one of 150 000 (about what
// the default cap holds) are each compared in the same run with a fresh database doing the same
// passes. Processor time per pass and the ratio of the two; retention is not part of the pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo_monitoring;
using kelvo_bench::processCpuSeconds;

// The pass of a busy server: sixteen results, four of them failing (lasting incidents).
constexpr int kChecks = 16;
constexpr int kFailing = 4;
// The pace at which the earlier results were written, per check.
constexpr int kPaceSeconds = 60;

std::vector<CheckResult> passResults() {
    std::vector<CheckResult> results;
    for (int i = 0; i < kChecks; ++i) {
        const bool failing = i < kFailing;
        const std::string name = "check" + std::to_string(i);
        results.emplace_back(i % 2 == 0 ? "disk" : "service", name, "system",
                             failing ? Severity::Warning : Severity::Info, "State of " + name,
                             name + (failing ? " is 91.4% full (warning at 90%)" : " is fine"),
                             failing ? 91.4 : 12.0, "%", std::map<std::string, std::string>{{"mount", "/"}});
    }
    return results;
}

// One database in a temporary directory with `rows` earlier check results of the pass's checks,
// written in turn at kPaceSeconds per check up to now, and the engine over it (queue-only history).
class PassDatabase {
public:
    explicit PassDatabase(long rows) {
        std::string pattern = (fs::temp_directory_path() / "kelvo-check-results-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        config_ = defaultConfig();
        config_.storage.local_db = dir_ / "agent.db";
        store_ = std::make_unique<StateStore>(config_.storage.local_db);
        history_ = std::make_unique<QueueingKvlHistoryWriter>(&config_, store_.get());
        engine_ = std::make_unique<IncidentEngine>(&config_, store_.get(), history_.get());
        if (rows > 0) {
            const std::string now = std::to_string(nowMicros() / 1000000);
            const std::string checks = std::to_string(kChecks);
            // One statement, one transaction: row i is check i % kChecks, the last row is now.
            store_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(rows) +
                         ") INSERT INTO check_results (check_type, check_name, target, state, level, message, "
                         "value, created_at, labels) SELECT CASE WHEN i % 2 = 0 THEN 'disk' ELSE 'service' END, "
                         "'check' || (i % " + checks + "), 'system', 'ok', 'info', 'check' || (i % " + checks +
                         ") || ' is fine', i % 100, strftime('%Y-%m-%dT%H:%M:%SZ', " + now + " - ((" +
                         std::to_string(rows) + " - i) / " + checks + ") * " + std::to_string(kPaceSeconds) +
                         ", 'unixepoch'), '{\"mount\":\"/\"}' FROM n");
            store_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        // The first pass opens the lasting incidents; the ones measured refresh them.
        pass();
    }
    ~PassDatabase() {
        engine_.reset();
        history_.reset();
        store_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    PassDatabase(const PassDatabase&) = delete;
    PassDatabase& operator=(const PassDatabase&) = delete;

    void pass() {
        for (CheckResult result : results_) {
            result.created_at.clear();
            engine_->processCheckResultAll(result);
        }
    }
    std::uint64_t size() { return store_->databaseSizeBytes(); }

private:
    fs::path dir_;
    AgentConfig config_;
    std::vector<CheckResult> results_ = passResults();
    std::unique_ptr<StateStore> store_;
    std::unique_ptr<QueueingKvlHistoryWriter> history_;
    std::unique_ptr<IncidentEngine> engine_;
};

// Both databases pass by pass, alternately; "ratio" is the full one's processor time over the
// fresh one's.
void BM_CheckResultsPassRatio(benchmark::State& state) {
    PassDatabase fresh(0);
    PassDatabase full(state.range(0));
    double freshSeconds = 0;
    double fullSeconds = 0;
    kelvo_bench::alternate(state, [&] { fresh.pass(); }, [&] { full.pass(); }, freshSeconds, fullSeconds);
    const double passes = static_cast<double>(state.iterations());
    state.counters["fresh_us"] = 1e6 * freshSeconds / passes;
    state.counters["full_us"] = 1e6 * fullSeconds / passes;
    state.counters["ratio"] = fullSeconds / freshSeconds;
    state.counters["full_mb"] = static_cast<double>(full.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CheckResultsPassRatio)
    ->Arg(150000)
    ->Arg(1000000)
    ->ArgName("rows")
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
