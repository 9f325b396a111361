/*
 * Lets the operator inspect, check and install the service key that the Telegram relay uses.
 * runServiceKeyCommand picks the action by the second word; validate and import both go through
 * loadAndValidate, so a key file is judged in the same way before it is accepted or copied. The
 * status path reads the configured key instead and turns loader errors into printed lines. The
 * pass phrase is held in a local string that is wiped once the key has been read or the file
 * written. secureSecretFile runs last on each written file, because it changes the mode and owner
 * of something that must already exist.
 */
#include "cli/service_key_commands.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_helpers.h"
#include "cli/cli_options.h"
#include "cli/usage.h"
#include "foundation/files.h"
#include "telegram/service_key.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

// The closing slash is part of the prefix test, so a sibling such as
// "/etc/kelvo/monitoring-agent2/key" does not match.
const std::string kAgentEtc = "/etc/kelvo/monitoring-agent/";
const char* const kServiceGroup = "kelvo-monitoring";
const char* const kPlaintextWarning = "plaintext delegate secret";

// The error_code form does not throw: a lookup that fails gives false, so status reports such a
// file as missing.
bool existsQuietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A pass phrase typed on the command line is seen by every user of the host (process list).
void warnIfPassphraseTyped(const std::vector<std::string>& args, std::size_t start) {
    // An empty value counts the same as an absent option, so neither prints the warning.
    if (optionValue(args, "--passphrase", "", start).empty()) return;
    std::cerr << "WARN: --passphrase is visible to other users of this host; keep the pass phrase in the "
                 "file named by telegram.service_key_passphrase_file instead\n";
}

// The loaded key and its problems, as validate and import print them: "ERROR: " lines on standard
// error and false when there are problems. Loader errors are thrown.
bool loadAndValidate(const fs::path& file, const std::string& passphrase, ServiceKey& key) {
    // The key is filled before the problems are looked at, so the caller's object is set even when
    // false is returned.
    key = loadServiceKey(file, passphrase);
    const std::vector<std::string> problems = validateServiceKey(key);
    for (const std::string& problem : problems) printErrorMessage(problem);
    // A plaintext secret is only warned about; it does not make the result false.
    if (key.plaintext_secret) std::cerr << "WARN: " << kPlaintextWarning << "\n";
    return problems.empty();
}

// Options start at word 2 here because status takes no file argument; validate and import start at
// 3, after the file.
int status(const AgentConfig& config, const std::vector<std::string>& args) {
    warnIfPassphraseTyped(args, 2);
    std::string passphrase = passphraseOption(args, config, 2);
    const int result = printServiceKeyStatus(config, passphrase);
    wipeText(passphrase);
    return result;
}

// Needs args[2], which runServiceKeyCommand checks. The configuration is not consulted, so without
// --passphrase the loader gets an empty pass phrase.
int validate(const std::vector<std::string>& args) {
    warnIfPassphraseTyped(args, 3);
    std::string passphrase = optionValue(args, "--passphrase", "", 3);
    ServiceKey key;
    const bool valid = loadAndValidate(args[2], passphrase, key);
    wipeText(passphrase);
    if (!valid) return 2;
    std::cout << "Service-key OK\n"
              << "wallet_id=" << key.wallet_id << "\n"
              << "relay_url=" << (key.relay_url.empty() ? "auto" : key.relay_url) << "\n"
              << "dsr_id=" << key.dsr_id << "\n";
    return 0;
}

// Nothing is written until the key has loaded without problems, so a bad file leaves the
// configured key in place. Needs args[2], as validate does.
int import(const AgentConfig& config, const std::vector<std::string>& args) {
    const TelegramConfig& telegram = config.telegram;
    // rfind with position 0 is a prefix test. The destination decides, not the source: a key file
    // configured outside /etc can be imported without root.
    if (::geteuid() != 0 && telegram.service_key_file.string().rfind("/etc/", 0) == 0) {
        std::cerr << "ERROR: импорт в /etc нужно запускать через sudo\n";
        return 4;
    }
    warnIfPassphraseTyped(args, 3);
    std::string passphrase = optionValue(args, "--passphrase", "", 3);
    ServiceKey key;
    if (!loadAndValidate(args[2], passphrase, key)) {
        wipeText(passphrase);
        return 2;
    }
    importServiceKey(args[2], telegram.service_key_file);
    secureSecretFile(telegram.service_key_file);
    // Without a pass phrase the configured pass phrase file is neither created nor changed.
    if (!passphrase.empty()) {
        // Never readable beyond the owner while it is written; the final mode and owner follow.
        std::string content = passphrase + "\n";
        writeFileAtomic(telegram.service_key_passphrase_file, content, 0600);
        wipeText(content);
        secureSecretFile(telegram.service_key_passphrase_file);
    }
    wipeText(passphrase);
    std::cout << "Service-key imported\n"
              << "wallet_id=" << key.wallet_id << "\n"
              << "dsr_id=" << key.dsr_id << "\n";
    return 0;
}

}  // namespace

void secureSecretFile(const fs::path& path) {
    ::chmod(path.c_str(), 0640);
    const std::string text = path.string();
    // The size test comes first, then the 28 characters of the prefix are compared. A path
    // elsewhere, such as "/tmp/key", keeps its owner and gets only the mode.
    if (text.size() < kAgentEtc.size() || text.compare(0, kAgentEtc.size(), kAgentEtc) != 0) return;
    // getgrnam gives null when the group does not exist, and the owner is then left alone.
    if (const group* owners = ::getgrnam(kServiceGroup)) {
        if (::chown(path.c_str(), 0, owners->gr_gid) != 0) {
            // The mode is set; an owner that cannot be changed is left as it is.
        }
    }
}

// Takes the pass phrase from the caller and leaves wiping it to the caller.
int printServiceKeyStatus(const AgentConfig& config, const std::string& passphrase) {
    const TelegramConfig& telegram = config.telegram;
    std::cout << "Telegram service-key\n"
              << "  Файл: " << telegram.service_key_file.string() << "\n"
              << "  Пароль: "
              << (telegram.service_key_passphrase_file.empty() ? "not_configured"
                                                               : telegram.service_key_passphrase_file.string())
              << "\n";
    // Tested before loading, so that an absent file is reported as missing and not as a loader
    // problem.
    if (!existsQuietly(telegram.service_key_file)) {
        std::cout << "  Статус: missing\n";
        return 2;
    }
    // Errors of the loader end up as a printed problem and exit status 2, so the block is finished
    // even for a key that cannot be read.
    try {
        const ServiceKey key = loadServiceKey(telegram.service_key_file, passphrase);
        const std::vector<std::string> problems = validateServiceKey(key);
        std::cout << "  Статус: " << (problems.empty() ? "ok" : "problem") << "\n"
                  << "  Service: " << key.service << "\n"
                  << "  Wallet: " << key.wallet_id << "\n"
                  << "  Relay: " << (key.relay_url.empty() ? "auto (Network Registry)" : key.relay_url) << "\n"
                  << "  DSR: " << key.dsr_id << " / " << key.dsr_status << "\n"
                  << "  Transfer: " << (key.can_transfer ? "true" : "false") << "\n";
        for (const std::string& problem : problems) std::cout << "  ERROR: " << problem << "\n";
        if (key.plaintext_secret) std::cout << "  WARN: " << kPlaintextWarning << "\n";
        return problems.empty() ? 0 : 2;
    } catch (const std::exception& error) {
        std::cout << "  Статус: problem\n"
                  << "  ERROR: " << error.what() << "\n";
        return 2;
    }
}

int runServiceKeyCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    const std::string sub = args.size() >= 2 ? args[1] : "";
    if (sub == "status") return status(config, args);
    // The size test guards args[2]; without a file the command falls through to the usage text.
    if (sub == "validate" && args.size() >= 3) return validate(args);
    if (sub == "import" && args.size() >= 3) return import(config, args);
    return printUsage(1);
}

}  // namespace kelvo_monitoring
