// The cost of one traffic snapshot on a busy host (120 listening sockets, 150 containers: fake `ss`,
// `docker` and `vnstat` first on PATH), with a full history of 2048 snapshots against a fresh one
// (no history), side by side in each iteration:
// - processor time of the snapshot in this process, which takes one a minute as the service does
//   (the process itself, not the tools it starts, which are the same in both);
// - peak resident memory of a process forked for the case, which starts as a service does and
//   takes three snapshots, the first over the stored history.
// "cpu_ratio" and "peak_ratio" are full over fresh; "row_kib" is the stored history after the
// full case's snapshot; "first_full_cpu_ms" is the first snapshot of a process over the full
// history, which reads it whole once; "texts_everywhere_*" is that first snapshot over a history
// stored with the tool texts in every snapshot (about 40 MB), which it shrinks.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/traffic_history.h"
#include "foundation/config.h"
#include "store/state_store.h"
#include "support/busy_host_tools.h"

namespace {

namespace fs = std::filesystem;
using kelvo_monitoring::AgentConfig;
using kelvo_monitoring::StateStore;

struct SnapshotFigures {
    double cpu_ms = 0;
    double peak_kib = 0;
};

double processCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The "VmHWM" line of /proc/self/status in KiB.
double peakResidentKib() {
    std::ifstream in("/proc/self/status");
    std::string word;
    while (in >> word) {
        if (word == "VmHWM:") {
            double value = 0;
            in >> value;
            return value;
        }
    }
    return 0;
}

void writeScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class BusyHost {
public:
    BusyHost() {
        char pattern[] = "/tmp/kelvo-traffic-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        std::ofstream(dir_ / "ss.out") << kelvo_test::busyHostListeningSockets(120);
        std::ofstream(dir_ / "docker.out") << kelvo_test::busyHostContainerNetIo(150);
        std::ofstream(dir_ / "vnstat.out") << kelvo_test::kBusyHostVnstatLine;
        writeScript(bin / "ss", "cat '" + (dir_ / "ss.out").string() + "'\n");
        writeScript(bin / "docker", "cat '" + (dir_ / "docker.out").string() + "'\n");
        writeScript(bin / "vnstat", "cat '" + (dir_ / "vnstat.out").string() + "'\n");
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        config_.agent.server_name = "web-1";
        database_ = dir_ / "agent.db";

        // A snapshot of this host, the newest of each history.
        StateStore store(database_);
        kelvo_monitoring::recordTrafficHistory(store, config_);
        newest_ = kelvo_monitoring::loadTrafficSamples(store).at(0);
    }
    ~BusyHost() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void storeHistory(const std::string& history) {
        StateStore store(database_);
        store.setState("traffic.history.samples", history);
        store.setState("traffic.history.last_epoch", "0");
    }

    // Processor time of one snapshot in this process over what is stored, in milliseconds.
    double snapshotCpuMs(StateStore& store) {
        store.setState("traffic.history.last_epoch", "0");
        const double start = processCpuMs();
        kelvo_monitoring::recordTrafficHistory(store, config_);
        return processCpuMs() - start;
    }

    // In a process forked for it: three snapshots over the given stored history (the first reads
    // it, the two others follow it); the peak resident memory and the first one's processor time.
    SnapshotFigures freshProcess(std::string history) {
        storeHistory(history);
        std::string().swap(history);
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            ::close(pipeEnds[0]);
            SnapshotFigures figures;
            try {
                StateStore store(database_);
                figures.cpu_ms = snapshotCpuMs(store);
                snapshotCpuMs(store);
                snapshotCpuMs(store);
                figures.peak_kib = peakResidentKib();
            } catch (const std::exception&) {
                ::_exit(1);
            }
            const bool written = ::write(pipeEnds[1], &figures, sizeof figures) == sizeof figures;
            ::_exit(written ? 0 : 1);
        }
        ::close(pipeEnds[1]);
        SnapshotFigures figures;
        const bool read = ::read(pipeEnds[0], &figures, sizeof figures) == sizeof figures;
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("snapshot failed");
        return figures;
    }

    const fs::path& database() const { return database_; }

    // A full history: 2047 older snapshots a minute apart and the newest. The older ones keep no
    // tool texts, as the writer keeps them, or, `textsEverywhere`, carry them as they were once
    // stored. Put together one snapshot at a time, so that no parsed copy stays in memory.
    std::string fullHistory(bool textsEverywhere = false) const {
        nlohmann::json older = newest_;
        if (!textsEverywhere) {
            for (const char* text : {"listening_ports_text", "docker_net_io_text", "vnstat"}) older.erase(text);
        }
        const std::int64_t epoch = newest_.at("epoch").get<std::int64_t>();
        std::string text = "[";
        for (std::int64_t i = 0; i + 1 < static_cast<std::int64_t>(kelvo_monitoring::kMaxTrafficSamples); ++i) {
            older["epoch"] = epoch - (2047 - i) * 60;
            text += older.dump() + ",";
        }
        return text + newest_.dump() + "]";
    }

private:
    fs::path dir_;
    fs::path database_;
    AgentConfig config_;
    nlohmann::json newest_;
};

void BM_TrafficSnapshotFullAgainstFresh(benchmark::State& state) {
    constexpr int kBatch = 5;
    BusyHost host;
    double freshCpu = 0;
    double fullCpu = 0;
    double rowKib = 0;
    {
        // Two histories in alternating batches: the fresh one emptied before each snapshot, the
        // full one rolling on at 2048 snapshots. A service keeps one history, so the first
        // snapshot of each full batch, which reads the history whole again, is not counted.
        host.storeHistory(host.fullHistory());
        StateStore full(host.database());
        StateStore fresh(host.database().string() + ".fresh");
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i) {
                fresh.setState("traffic.history.samples", "[]");
                freshCpu += host.snapshotCpuMs(fresh);
            }
            host.snapshotCpuMs(full);
            for (int i = 0; i < kBatch; ++i) fullCpu += host.snapshotCpuMs(full);
        }
        rowKib = static_cast<double>(full.getState("traffic.history.samples", "").size()) / 1024.0;
    }
    const SnapshotFigures freshProcess = host.freshProcess("[]");
    const SnapshotFigures fullProcess = host.freshProcess(host.fullHistory());
    const SnapshotFigures textsProcess = host.freshProcess(host.fullHistory(true));

    const double n = static_cast<double>(state.iterations() * kBatch);
    state.counters["fresh_cpu_ms"] = benchmark::Counter(freshCpu / n);
    state.counters["full_cpu_ms"] = benchmark::Counter(fullCpu / n);
    state.counters["cpu_ratio"] = benchmark::Counter(freshCpu > 0 ? fullCpu / freshCpu : 0);
    state.counters["first_full_cpu_ms"] = benchmark::Counter(fullProcess.cpu_ms);
    state.counters["fresh_peak_mib"] = benchmark::Counter(freshProcess.peak_kib / 1024.0);
    state.counters["full_peak_mib"] = benchmark::Counter(fullProcess.peak_kib / 1024.0);
    state.counters["peak_ratio"] =
        benchmark::Counter(freshProcess.peak_kib > 0 ? fullProcess.peak_kib / freshProcess.peak_kib : 0);
    state.counters["row_kib"] = benchmark::Counter(rowKib);
    state.counters["texts_everywhere_first_cpu_ms"] = benchmark::Counter(textsProcess.cpu_ms);
    state.counters["texts_everywhere_peak_mib"] = benchmark::Counter(textsProcess.peak_kib / 1024.0);
}
BENCHMARK(BM_TrafficSnapshotFullAgainstFresh)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
