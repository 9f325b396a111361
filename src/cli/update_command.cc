#include "cli/update_command.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/build_identity.h"
#include "foundation/command_runner.h"
#include "foundation/config.h"
#include "foundation/config_loader.h"
#include "foundation/default_config.h"
#include "foundation/stop_signal.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

const std::string kPackageFile = "kelvo-monitoring-agent_amd64.deb";

// What the server's files may hold: a version line, a checksum list of a few entries, and a
// package (a real one is a few MB) far below the bound.
constexpr std::size_t kVersionCapBytes = 4096;
constexpr std::size_t kChecksumListCapBytes = 64 * 1024;
constexpr std::size_t kPackageCapBytes = 512 * 1024 * 1024;
// How long each download may take, by the downloader's own limit (which holds also when nothing is
// left to end it), and how long the whole install may take. A package far below its bound arrives
// well within its limit over any link an update is meant for.
constexpr int kVersionFetchSeconds = 300;
constexpr int kChecksumListSeconds = 300;
constexpr int kPackageSeconds = 1800;
constexpr int kInstallSeconds = 3600;
// How long wget waits for a connection or for the next bytes (it has no limit on a whole download).
constexpr int kWgetIdleSeconds = 60;
const std::string kInstallerSuffix = "/install.sh";
const std::string kHttps = "https://";

// Downloads never leave https: neither the first request nor a redirect may use another scheme.
// wget has no switch that keeps redirects on https (--https-only binds only in recursive mode), so
// it follows none.
const std::string kCurl = "curl --proto '=https' --proto-redir '=https' -fsSL --compressed";
// Every download is made once: the run's own time limit is the only retry budget.
const std::string kWget = "wget --https-only --max-redirect=0 --tries=1 --timeout=" + std::to_string(kWgetIdleSeconds);

// The curl options that end a download after `seconds` (given as a shell word).
std::string curlTimeLimit(const std::string& seconds) { return " --connect-timeout 30 --max-time " + seconds; }

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Without blanks, tabs, carriage returns and line feeds at both ends.
std::string trimVersion(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int runShell(const std::string& script) { return runCommand({"/bin/sh", "-c", script}).exit_code; }

bool isNewer(const std::string& running, const std::string& offered) {
    if (running == offered) return false;
    if (runShell("command -v dpkg >/dev/null 2>&1") != 0) return true;
    return runShell("dpkg --compare-versions " + shellQuote(running) + " lt " + shellQuote(offered)) == 0;
}

bool configFileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

std::string trimTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string updateBaseUrl(const std::string& baseOption, const std::string& installerUrl,
                          const std::string& configured) {
    if (!baseOption.empty()) return trimTrailingSlashes(baseOption);
    if (!installerUrl.empty()) {
        std::string base = trimTrailingSlashes(installerUrl);
        if (endsWith(base, kInstallerSuffix)) base.resize(base.size() - kInstallerSuffix.size());
        return trimTrailingSlashes(base);
    }
    return trimTrailingSlashes(configured);
}

std::string versionFetchScript(const std::string& url) {
    const std::string quoted = shellQuote(url);
    return "if command -v curl >/dev/null 2>&1; then   " + kCurl + curlTimeLimit(std::to_string(kVersionFetchSeconds)) +
           " " + quoted +
           "; elif command -v wget >/dev/null 2>&1; then   " + kWget + " -qO- " + quoted +
           "; else   echo 'Нужен curl или wget.' >&2; exit 1; fi";
}

std::string installScript(const std::string& baseUrl, const std::string& channel) {
    const std::string channelUrl = baseUrl + "/" + channel;
    const std::string file = shellQuote(kPackageFile);
    // download URL FILE MAX SECONDS: the file may grow to MAX and one block of 512 bytes more (the limit
    // on the size of files that the downloader writes; past it the write fails), and a file larger
    // than MAX, or one that curl refuses by its announced size, fails the script by name.
    const std::string bounded = "( ulimit -f $(($3 / 512 + 1)); trap '' XFSZ; exec ";
    return "set -e; tmp_dir=$(mktemp -d); trap 'rm -rf \"$tmp_dir\"' EXIT; cd \"$tmp_dir\"; "
           "download() {   status=0;   if command -v curl >/dev/null 2>&1; then     " + bounded + kCurl +
           curlTimeLimit("\"$4\"") + " --max-filesize \"$3\" \"$1\" -o \"$2\" ) || status=$?;   elif command -v wget >/dev/null 2>&1; then     " +
           bounded + kWget +
           " -qO \"$2\" \"$1\" ) || status=$?;   else     echo 'Нужен curl или wget.' >&2; exit 1;   fi;   "
           "if [ \"$status\" -eq 63 ] || { [ -f \"$2\" ] && [ $(wc -c < \"$2\") -gt \"$3\" ]; }; then     "
           "printf '%s с %s больше %s байт.\\n' \"$2\" \"$1\" \"$3\" >&2; exit 1;   fi;   "
           "[ \"$status\" -eq 0 ] || exit \"$status\"; }; "
           "if ! command -v sha256sum >/dev/null 2>&1; then   echo 'Нужен sha256sum.' >&2; exit 1; fi; "
           "download " +
           shellQuote(channelUrl + "/SHA256SUMS") + " SHA256SUMS " + std::to_string(kChecksumListCapBytes) + " " +
           std::to_string(kChecksumListSeconds) +
           "; download " + shellQuote(channelUrl + "/" + kPackageFile) + " " + file + " " +
           std::to_string(kPackageCapBytes) + " " + std::to_string(kPackageSeconds) + "; chmod 0644 " + file +
           " SHA256SUMS; if ! grep -F " + shellQuote("  " + kPackageFile) +
           " SHA256SUMS | sha256sum -c -; then   echo 'SHA256SUMS не совпадает.' >&2; exit 1; fi; "
           "export DEBIAN_FRONTEND=noninteractive; export APT_LISTCHANGES_FRONTEND=none; "
           "export NEEDRESTART_SUSPEND=1; apt-get install -y -o Dpkg::Options::=--force-confdef "
           "-o Dpkg::Options::=--force-confold ./" +
           file;
}

int runUpdate(const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    const bool checkOnly = hasFlag(args, "--check", 1);
    const bool automatic = hasFlag(args, "--auto", 1);

    AgentConfig config = defaultConfig();
    if (configFileExists(options.config_path)) config = loadConfig(options.config_path);
    if (automatic && !config.updates.enabled) {
        std::cout << "Update disabled by config\n";
        return 0;
    }

    std::string installerUrl = optionValue(args, "--url", "", 1);
    const std::string baseOption = optionValue(args, "--base-url", "", 1);
    const std::string channel = optionValue(args, "--channel", config.updates.channel, 1);
    const std::string baseUrl = updateBaseUrl(baseOption, installerUrl, config.updates.base_url);
    if (channel != "latest" && channel != "stable") {
        std::cerr << "ERROR: канал обновлений должен быть latest или stable\n";
        return 1;
    }
    if (installerUrl.empty()) installerUrl = baseUrl + kInstallerSuffix;
    if (baseUrl.rfind(kHttps, 0) != 0 || installerUrl.rfind(kHttps, 0) != 0) {
        std::cerr << "ERROR: источник обновлений должен использовать https://\n";
        return 1;
    }

    const std::string versionUrl = baseUrl + "/" + channel + "/VERSION";
    // Only the first bytes a version file can hold are kept; a longer answer ends the download. The
    // download runs in a process group of its own, which a signal sent to this process alone (a
    // SIGTERM, a SIGHUP of a closed session) does not reach: a stop ends the download first, and
    // then this process by that signal.
    CommandResult fetched;
    {
        const ScopedStopHandlers stopHandlers;
        fetched = runCommandWithTimeout({"/bin/sh", "-c", versionFetchScript(versionUrl)}, kVersionFetchSeconds,
                                        kDefaultKillGraceSeconds, kVersionCapBytes, OutputHolders::EndAfterGrace,
                                        PastCap::EndRun, OnStop::EndRun);
    }
    std::cout.flush();
    std::cerr.flush();
    endByStopSignal();
    if (fetched.output_truncated) {
        throw std::runtime_error("VERSION from " + versionUrl + " is larger than " +
                                 std::to_string(kVersionCapBytes) + " bytes");
    }
    if (fetched.exit_code != 0) {
        throw std::runtime_error("cannot download " + versionUrl + ": " + fetched.error);
    }
    const std::string offered = trimVersion(fetched.output);
    if (offered.empty()) throw std::runtime_error(channel + " version is empty");

    const std::string running = buildIdentity().version;
    if (!isNewer(running, offered) && !options.force) {
        std::cout << "Already up to date: " << running << "\n";
        return 0;
    }
    const std::string available = "Update available: " + running + " -> " + offered + "\n";
    if (checkOnly) {
        std::cout << available;
        return 10;
    }
    if (automatic && !config.updates.auto_install) {
        std::cout << available;
        return 0;
    }
    if (options.dry_run) {
        std::cout << "Would update: " << running << " -> " << offered << "\n"
                  << "Source: " << baseUrl << "\n"
                  << "Channel: " << channel << "\n";
        return 0;
    }
    if (::geteuid() != 0) {
        std::cerr << "ERROR: обновление нужно запускать через sudo:\n"
                  << "  sudo kelvo-monitoring-agent update\n";
        return 4;
    }
    std::cout.flush();
    std::cerr.flush();
    // The script writes to the terminal itself; a stop ends it (and its downloads) as above.
    CommandResult installed;
    {
        const ScopedStopHandlers stopHandlers;
        installed = runCommandWithOwnOutput({"/bin/sh", "-c", installScript(baseUrl, channel)}, kInstallSeconds,
                                            OnStop::EndRun);
    }
    endByStopSignal();
    if (installed.timed_out) {
        throw std::runtime_error("the install did not end within " + std::to_string(kInstallSeconds) + " seconds");
    }
    if (installed.exit_code != 0) return installed.exit_code;
    std::cout << "Обновление завершено.\n";
    return 0;
}

}  // namespace kelvo_monitoring
