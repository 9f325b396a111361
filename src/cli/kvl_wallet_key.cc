/*
 * Examines the history wallet key through its file status alone and turns the result into flags,
 * one problem text, printed lines and an exit code. kvlWalletProblems fills the status,
 * kvlWalletKeyUsable reduces it to a yes or no, and printKvlKeyStatus prints both. kvlAppendReady
 * looks only at settings, so a caller that wants to know whether events can be written has to
 * combine it with the key's result.
 */
#include "cli/kvl_wallet_key.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kelvo_monitoring {
namespace {

// Works from the mode bits and the ids. For account and group kelvo-monitoring, a root-owned 0640
// file of that group passes by the group bit, while a root-owned 0600 file fails. An account that
// does not exist gives false.
bool serviceAccountCanRead(const struct stat& st, const std::string& account) {
    const struct passwd* user = ::getpwnam(account.c_str());
    if (user == nullptr) return false;
    if (st.st_uid == user->pw_uid && (st.st_mode & 0400) != 0) return true;
    if ((st.st_mode & 0004) != 0) return true;
    // Only the group named like the account is considered; its other memberships are not looked
    // up.
    const struct group* group = ::getgrnam(account.c_str());
    return group != nullptr && st.st_gid == group->gr_gid && (st.st_mode & 0040) != 0;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

KvlWalletKeyStatus kvlWalletProblems(const AgentConfig& config, const std::string& serviceAccount) {
    KvlWalletKeyStatus status;
    status.path = config.kvl.wallet_file;
    status.required =
        config.kvl.enabled && !config.kvl.queue_only && config.kvl.transport == "command";
    const std::string pathText = status.path.string();
    static const std::string kAgentEtc = "/etc/kelvo/monitoring-agent/";
    // The account test applies to the default configuration or to a key below the agent's
    // directory under /etc. A key in a home directory used with another configuration file skips
    // it. The comparison also works on an empty path, which is handled only afterwards.
    status.service_check = config.config_path == std::filesystem::path(kDefaultConfigPath) ||
                           pathText.compare(0, kAgentEtc.size(), kAgentEtc) == 0;

    // On this early return and the next, the flags keep their defaults and the mode stays
    // "missing", so the key counts as not usable.
    if (pathText.empty()) {
        status.problem = "kvl.wallet_file не задан";
        return status;
    }
    struct stat st {};
    if (::stat(pathText.c_str(), &st) != 0) {
        status.problem = "файл ключа не создан";
        return status;
    }
    status.exists = true;
    status.regular_file = S_ISREG(st.st_mode);
    status.size = static_cast<std::int64_t>(st.st_size);
    status.non_empty = st.st_size > 0;
    char mode[8];
    // The mask drops the set-id and sticky bits, leaving at most three octal digits: 0640 prints
    // as "0640", five bytes with the terminator.
    std::snprintf(mode, sizeof mode, "0%03o", static_cast<unsigned>(st.st_mode & 0777));
    status.mode = mode;
    // This speaks for the calling process only. Root passes it whatever the mode, hence the
    // separate test for the service account.
    status.readable_now = ::access(pathText.c_str(), R_OK) == 0;
    status.service_readable = status.service_check ? serviceAccountCanRead(st, serviceAccount) : true;
    // Allows group read but no group write or execute and nothing for others: 0640 & 037 is 0,
    // while 0644 & 037 is 4. A world-readable key can therefore pass the account test and still
    // fail here.
    status.mode_strict = (st.st_mode & 037) == 0;

    // The order decides which problem is reported when several apply: the file's type and content
    // first, then who can read it, and its mode last.
    if (!status.regular_file) {
        status.problem = "путь ключа не является обычным файлом";
    } else if (!status.non_empty) {
        status.problem = "файл ключа пустой";
    } else if (!status.readable_now) {
        status.problem = "файл ключа не читается текущим пользователем";
    } else if (status.service_check && !status.service_readable) {
        status.problem = "сервисный пользователь " + serviceAccount + " не сможет прочитать ключ";
    } else if (!status.mode_strict) {
        status.problem = "права ключа слишком широкие";
    }
    return status;
}

bool kvlWalletKeyUsable(const KvlWalletKeyStatus& status) {
    return status.exists && status.regular_file && status.non_empty && status.readable_now &&
           status.service_readable && status.mode_strict;
}

bool kvlAppendReady(const AgentConfig& config) {
    const KvlConfig& kvl = config.kvl;
    if (!kvl.enabled || kvl.queue_only || kvl.transport != "command") return false;
    if (kvl.append_command.empty() || kvl.history_block_id.empty()) return false;
    // A substring search, so a directory before the program name or arguments after it still
    // match.
    if (kvl.append_command.find("kelvo-kvl-append-event") != std::string::npos &&
        kvl.bridge_command.empty()) {
        return false;
    }
    return true;
}

std::size_t countPendingKvlEvents(StateStore& store) {
    return store.listPendingKvlEvents(1000000, true).size();
}

int printKvlKeyStatus(const AgentConfig& config, StateStore& store) {
    const KvlWalletKeyStatus status = kvlWalletProblems(config);
    const bool usable = kvlWalletKeyUsable(status);
    const std::string pathText = status.path.string();
    std::cout << "Kelvo Protocol key\n"
              << "  Статус: " << (usable ? "ok" : (status.required ? "problem" : "not_required"))
              << "\n"
              << "  Файл: " << (pathText.empty() ? "not_configured" : pathText) << "\n"
              << "  Создан: " << yesNo(status.exists) << "\n"
              << "  Размер: " << status.size << " bytes\n"
              << "  Права: " << status.mode << "\n"
              << "  Читается сейчас: " << yesNo(status.readable_now) << "\n"
              << "  Читается сервисом: "
              << (status.service_check ? yesNo(status.service_readable) : "not_checked") << "\n"
              << "  Нужен сейчас: " << yesNo(status.required) << "\n"
              << "  Запись в Protocol: "
              << (kvlAppendReady(config) && usable ? "ready" : "not_ready") << "\n"
              << "  Очередь KVL: ";
    // Flushed before the store is queried, so the lines so far are already out if counting throws.
    std::cout.flush();
    std::cout << countPendingKvlEvents(store) << "\n";
    if (!status.problem.empty()) std::cout << "  Причина: " << status.problem << "\n";
    if (!status.required) {
        std::cout << "  Сейчас включена локальная очередь: kvl.queue_only="
                  << (config.kvl.queue_only ? "true" : "false")
                  << ", transport=" << config.kvl.transport << "\n";
    }
    std::cout.flush();
    // A key that is not required never fails the command, even when a problem line was printed.
    return status.required && !usable ? 2 : 0;
}

}  // namespace kelvo_monitoring
