// The database cap over long runs of passes, in process (the store, its history writer and the
// incident engine, as the service drives them): a month of passes of one lasting incident at the
// 30 s interval under the 10 MB default with queue-only history (86 400 refreshes, a retention
// pass every 50), and ten minutes of 21 lasting incidents at a pass a second under a 4 MiB cap (a
// retention pass after each). Figures: the files' largest size after a retention pass against the
// cap, the pending history dropped, and the processor time per pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "foundation/default_config.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo_monitoring;
using kelvo_bench::processCpuSeconds;

CheckResult diskWarning(const std::string& mount) {
    return CheckResult("disk", mount, mount, Severity::Warning, "Disk usage high on " + mount,
                       "disk " + mount + " is 91.4% full (warning at 90%)", 91.4, "%", {{"mount", mount}});
}

// A database in a temporary directory with queue-only history and the cap given.
class CapRun {
public:
    explicit CapRun(std::uint64_t cap) {
        std::string pattern = (fs::temp_directory_path() / "kelvo-size-cap-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        config_ = defaultConfig();
        config_.storage.local_db = dir_ / "agent.db";
        config_.storage.max_local_bytes = cap;
        config_.kvl.queue_only = true;
        store_ = std::make_unique<StateStore>(config_.storage.local_db);
        history_ = std::make_unique<QueueingKvlHistoryWriter>(&config_, store_.get());
        engine_ = std::make_unique<IncidentEngine>(&config_, store_.get(), history_.get());
    }
    ~CapRun() {
        engine_.reset();
        history_.reset();
        store_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    CapRun(const CapRun&) = delete;
    CapRun& operator=(const CapRun&) = delete;

    // `perRetention` passes of the checks (one transaction), then the retention pass with the flush.
    void passes(const std::vector<CheckResult>& results, int perRetention) {
        {
            StoreTransaction transaction(*store_);
            for (int i = 0; i < perRetention; ++i) {
                for (const CheckResult& r : results) engine_->processCheckResultAll(r);
            }
            transaction.commit();
        }
        store_->maintain(static_cast<std::int32_t>(config_.storage.max_local_incidents), config_.storage.max_local_bytes,
                         config_.telegram.alert_group_window_sec, config_.kvl.queue_only,
                         [this] { history_->flush(); });
        largest = std::max(largest, store_->databaseSizeBytes());
    }
    std::int64_t dropped() { return store_->historyDroppedForCap(); }

    std::uint64_t largest = 0;

private:
    fs::path dir_;
    AgentConfig config_;
    std::unique_ptr<StateStore> store_;
    std::unique_ptr<QueueingKvlHistoryWriter> history_;
    std::unique_ptr<IncidentEngine> engine_;
};

void report(benchmark::State& state, const CapRun& run, std::uint64_t cap, double seconds, double passes,
            std::int64_t dropped) {
    state.counters["largest_mb"] = static_cast<double>(run.largest) / (1024.0 * 1024.0);
    state.counters["cap_mb"] = static_cast<double>(cap) / (1024.0 * 1024.0);
    state.counters["largest_over_cap"] = static_cast<double>(run.largest) / static_cast<double>(cap);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["us_per_pass"] = 1e6 * seconds / passes;
}

void BM_MonthOfPassesOfALastingIncident(benchmark::State& state) {
    constexpr std::uint64_t kCap = 10 * 1024 * 1024;
    constexpr int kRefreshes = 86400;
    constexpr int kPerRetention = 50;
    for (auto _ : state) {
        CapRun run(kCap);
        const std::vector<CheckResult> results{diskWarning("/")};
        const double start = processCpuSeconds();
        for (int done = 0; done < kRefreshes; done += kPerRetention) run.passes(results, kPerRetention);
        report(state, run, kCap, processCpuSeconds() - start, kRefreshes, run.dropped());
    }
}
BENCHMARK(BM_MonthOfPassesOfALastingIncident)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TenMinutesOf21LastingIncidents(benchmark::State& state) {
    const std::uint64_t cap = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
    constexpr int kPasses = 600;
    for (auto _ : state) {
        CapRun run(cap);
        std::vector<CheckResult> results;
        for (int i = 0; i < 21; ++i) results.push_back(diskWarning("/srv/" + std::to_string(i)));
        const double start = processCpuSeconds();
        for (int pass = 0; pass < kPasses; ++pass) run.passes(results, 1);
        report(state, run, cap, processCpuSeconds() - start, kPasses, run.dropped());
    }
}
// 4 MiB, and 1 MiB: a cap that the newest refresh events exceed by themselves (the files' floor).
BENCHMARK(BM_TenMinutesOf21LastingIncidents)->Arg(4)->Arg(1)->ArgName("cap_mib")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
