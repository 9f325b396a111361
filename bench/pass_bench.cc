// The cost of one monitoring pass as a user runs it: the release agent's `run --once` over the
// default checks that `init` writes, in a temporary directory (database and log there), with a
// plain login profile (a HOME whose .profile is empty). Measured over the whole process tree,
// which is traced (ptrace) for its forks: CPU time of the tree, processes started (and programs
// executed), peak resident memory of the agent and of the largest process of the tree, and the
// database writes (rows the pass left in the fresh database, write calls and bytes of the agent).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct PassFigures {
    double cpu_ms = 0;           // user + system time of the agent and every process it waited for
    long processes = 0;          // forks of the tree (threads not counted)
    long threads = 0;            // threads the tree created
    long execs = 0;              // programs executed (the agent's own start included)
    long agent_peak_rss_kib = 0; // VmHWM of the agent just before it exits
    long tree_peak_rss_kib = 0;  // the largest peak of any process of the tree
    long write_calls = 0;        // write system calls of the agent (database, WAL and log)
    long write_kib = 0;          // bytes the agent sent to the storage layer
    long database_rows = 0;      // rows of the fresh database after the pass
    int exit_status = -1;
};

// A number after `key` in a /proc text such as "VmHWM:  1234 kB" or "syscw: 12".
long procNumber(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        if (word == key) {
            long value = 0;
            in >> value;
            return value;
        }
    }
    return 0;
}

bool isThreadOf(pid_t process, pid_t task) {
    return fs::exists("/proc/" + std::to_string(process) + "/task/" + std::to_string(task));
}

// In a forked child: HOME set, standard output to /dev/null, optionally traced, then argv.
[[noreturn]] void execInChild(const std::vector<std::string>& argv, const std::string& home, bool traced) {
    ::setenv("HOME", home.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    if (traced) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

int runQuiet(const std::vector<std::string>& argv, const std::string& home) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) execInChild(argv, home, false);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long countRows(const std::string& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    std::vector<std::string> tables;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    long rows = 0;
    for (const std::string& table : tables) {
        // Names come from the database's own schema; quoted as identifiers.
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM \"" + table + "\"").c_str(), -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) rows += sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// Runs `argv` traced with all its descendants and gathers the figures of the tree.
PassFigures tracedRun(const std::vector<std::string>& argv, const std::string& home) {
    const pid_t agent = ::fork();
    if (agent < 0) throw std::runtime_error("fork failed");
    if (agent == 0) execInChild(argv, home, true);
    PassFigures figures;
    int status = 0;
    ::waitpid(agent, &status, 0);
    ::ptrace(PTRACE_SETOPTIONS, agent, nullptr,
             PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                 PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_CONT, agent, nullptr, nullptr);
    for (;;) {
        rusage usage{};
        const pid_t pid = ::wait4(-1, &status, __WALL, &usage);
        if (pid < 0) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == agent) {
                figures.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                figures.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
                figures.tree_peak_rss_kib = usage.ru_maxrss;
                break;
            }
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        const int event = status >> 16;
        int forward = 0;
        if (signal == SIGTRAP && event != 0) {
            unsigned long message = 0;
            ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message);
            if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
                ++figures.processes;
            } else if (event == PTRACE_EVENT_CLONE) {
                if (isThreadOf(pid, static_cast<pid_t>(message))) ++figures.threads;
                else ++figures.processes;
            } else if (event == PTRACE_EVENT_EXEC) {
                ++figures.execs;
            } else if (event == PTRACE_EVENT_EXIT && pid == agent) {
                const std::string proc = "/proc/" + std::to_string(agent);
                figures.agent_peak_rss_kib = procNumber(proc + "/status", "VmHWM:");
                figures.write_calls = procNumber(proc + "/io", "syscw:");
                figures.write_kib = procNumber(proc + "/io", "write_bytes:") / 1024;
            }
        } else if (signal != SIGSTOP && signal != SIGTRAP) {
            forward = signal;  // a real signal for the tracee
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(forward)));
    }
    return figures;
}

std::string agentProgram() {
    const char* fromEnvironment = std::getenv("KELVO_BENCH_AGENT");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : KELVO_AGENT_PROGRAM;
}

void BM_RunOncePass(benchmark::State& state) {
    PassFigures total;
    long passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        char pattern[] = "/tmp/kelvo-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        const fs::path dir = pattern;
        fs::create_directories(dir / "home");
        std::ofstream(dir / "home" / ".profile").flush();
        const std::string config = (dir / "config.yaml").string();
        if (runQuiet({agentProgram(), "--config", config, "init"}, (dir / "home").string()) != 0) {
            state.SkipWithError("init failed");
            break;
        }
        state.ResumeTiming();
        const PassFigures pass =
            tracedRun({agentProgram(), "--config", config, "run", "--once"}, (dir / "home").string());
        state.PauseTiming();
        PassFigures counted = pass;
        counted.database_rows = countRows((dir / "agent.db").string());
        total.cpu_ms += counted.cpu_ms;
        total.processes += counted.processes;
        total.threads += counted.threads;
        total.execs += counted.execs;
        total.agent_peak_rss_kib = std::max(total.agent_peak_rss_kib, counted.agent_peak_rss_kib);
        total.tree_peak_rss_kib = std::max(total.tree_peak_rss_kib, counted.tree_peak_rss_kib);
        total.write_calls += counted.write_calls;
        total.write_kib += counted.write_kib;
        total.database_rows += counted.database_rows;
        total.exit_status = counted.exit_status;
        ++passes;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        state.ResumeTiming();
    }
    if (passes == 0) return;
    const auto average = [&](double sum) { return benchmark::Counter(sum / static_cast<double>(passes)); };
    state.counters["cpu_ms"] = average(total.cpu_ms);
    state.counters["processes"] = average(static_cast<double>(total.processes));
    state.counters["execs"] = average(static_cast<double>(total.execs));
    state.counters["threads"] = average(static_cast<double>(total.threads));
    state.counters["agent_peak_rss_mib"] = benchmark::Counter(total.agent_peak_rss_kib / 1024.0);
    state.counters["tree_peak_rss_mib"] = benchmark::Counter(total.tree_peak_rss_kib / 1024.0);
    state.counters["db_rows"] = average(static_cast<double>(total.database_rows));
    state.counters["write_calls"] = average(static_cast<double>(total.write_calls));
    state.counters["write_kib"] = average(static_cast<double>(total.write_kib));
    state.counters["exit_status"] = benchmark::Counter(total.exit_status);
}

BENCHMARK(BM_RunOncePass)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
