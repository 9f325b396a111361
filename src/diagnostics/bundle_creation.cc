/*
 * Runs a diagnostic request from check to sealed bundle. createDiagnosticBundle refuses bad
 * requests first, then removes expired bundles, runs the areas of the profile, scans their files
 * for possible secrets and writes report, summary, manifest, checksums and, if wanted, the
 * archive. The DiagnosticResult and the BundleContext carry the state between these steps. Their
 * order matters: each file that describes others is written after them, and written again when
 * they change.
 */
#include "diagnostics/bundle_creation.h"

#include <array>
#include <exception>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "diagnostics/area_collectors.h"
#include "diagnostics/bundle_archive.h"
#include "diagnostics/bundle_manifest.h"
#include "diagnostics/bundle_redaction.h"
#include "foundation/files.h"
#include "foundation/identifiers.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

// Bounds the memory used for one scanned file at 256 KiB; text beyond that is not looked at.
constexpr std::size_t kScanBytes = 262144;

// Changes only A to Z, whatever the locale, so "Docker" matches the profile "docker" and other
// bytes pass untouched.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Pairs an area name with its collector. The names must match those returned by profileAreas,
// because an area is run only when its name is found there.
struct AreaCollector {
    const char* area;
    void (*collect)(BundleContext&);
};

// Run order of the areas; a profile picks some of them.
constexpr std::array<AreaCollector, 7> kAreas = {{{"system", collectSystem},
                                                  {"disk", collectDisk},
                                                  {"docker", collectDocker},
                                                  {"network", collectNetwork},
                                                  {"security", collectSecurity},
                                                  {"hardware", collectHardware},
                                                  {"logs", collectLogs}}};

// Any name not listed gets all seven areas. createDiagnosticBundle rejects unknown profiles
// beforehand, so that default serves known ones without a line here.
std::set<std::string> profileAreas(const std::string& profile) {
    if (profile == "quick") return {"system", "disk", "logs"};
    if (profile == "incident") return {"system", "disk", "docker", "logs"};
    if (profile == "disk") return {"disk", "logs"};
    if (profile == "docker") return {"docker", "logs"};
    if (profile == "network") return {"network", "logs"};
    if (profile == "security") return {"security", "logs"};
    if (profile == "hardware") return {"hardware", "disk"};
    return {"system", "disk", "docker", "network", "security", "hardware", "logs"};
}

// At most kScanBytes of the file, with the truncation note when the file is longer.
std::string scanText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    std::string text(kScanBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // peek tells a file that ends exactly at the limit from a longer one: 262144 bytes get no
    // note, 262145 do.
    if (text.size() == kScanBytes && in.peek() != std::char_traits<char>::eof()) {
        text += "\n\n[file truncated by diagnostic bundle]\n";
    }
    return text;
}

// Runs one archive step; a standard exception marks the result "archive_failed".
bool archiveStep(DiagnosticResult& result, const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        result.status = "archive_failed";
        result.error = e.what();
        return false;
    }
}

void writeManifest(DiagnosticResult& result, const BundleContext& context) {
    // The manifest is kept in the result as well as on disk, so the two agree after each call.
    result.manifest = writeBundleManifest(result, context);
    writeBundleFile(result.manifest_path, jsonPrettyText(result.manifest));
}

void writeSummary(DiagnosticResult& result, const BundleContext& context) {
    result.summary_text = writeBundleSummary(result, context);
    writeBundleFile(result.summary_path, result.summary_text);
}

}  // namespace

void sweepExpiredBundles(const AgentConfig& config) {
    const fs::path dir = diagnosticsDirectory(config);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    const fs::file_time_type now = fs::file_time_type::clock::now();
    // Expired entries are gathered first and deleted afterwards, since removing entries during a
    // directory walk leaves it unspecified whether the iterator still sees them.
    std::vector<fs::path> expired;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (isBundleEntryName(name) && bundleEntryExpired(config, it->path(), now)) expired.push_back(it->path());
    }
    for (const fs::path& entry : expired) {
        std::error_code ignored;
        fs::remove_all(entry, ignored);
        // The archive and its pieces go with their bundle, however young they are.
        const std::string companions = entry.filename().string() + ".tar";
        // The prefix covers both formats and their pieces: for "diag_x" it matches
        // "diag_x.tar.zst" and "diag_x.tar.gz.part000", but not the directory "diag_x2".
        std::vector<fs::path> beside;
        for (fs::directory_iterator it(dir, ignored), end; !ignored && it != end; it.increment(ignored)) {
            if (it->path().filename().string().rfind(companions, 0) == 0) beside.push_back(it->path());
        }
        for (const fs::path& companion : beside) {
            std::error_code alsoIgnored;
            fs::remove(companion, alsoIgnored);
        }
    }
}

// Reports which files hold something suspicious, by path relative to the bundle, without copying
// the matched text into the findings.
nlohmann::json scanBundleForPossibleSecrets(const fs::path& bundleDir) {
    nlohmann::json findings = nlohmann::json::array();
    std::error_code ec;
    fs::recursive_directory_iterator walk(bundleDir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
        std::error_code kind;
        if (!walk->is_regular_file(kind)) continue;
        const std::string name = walk->path().filename().string();
        // Neither file exists yet when createDiagnosticBundle scans; the exception matters for a
        // bundle that is already complete.
        if (name == "redaction_report.json" || name == "checksums.sha256") continue;
        if (holdsPossibleSecret(scanText(walk->path()))) {
            findings.push_back({{"file", walk->path().lexically_relative(bundleDir).generic_string()}});
        }
    }
    return findings;
}

// Refusals return early, before anything is swept or created on disk. Exceptions from the archive
// steps become a status, while those from other steps reach the caller.
DiagnosticResult createDiagnosticBundle(const AgentConfig& config, const DiagnosticRequest& request) {
    DiagnosticResult result;
    const std::string profile = lowerAscii(request.profile.empty() ? "quick" : request.profile);
    result.profile = profile;

    // The caller's request stays as it is; the collectors see this copy, with the profile in lower
    // case and the redaction mode filled in.
    DiagnosticRequest effective = request;
    effective.profile = profile;
    effective.redaction = request.redaction.empty() ? config.diagnostics.default_redaction : request.redaction;
    // The mode is tested after the default was applied, so "off" is turned into "strict" for
    // Telegram whether it came from the request or from the configuration.
    if (request.from_telegram && effective.redaction == "off") effective.redaction = "strict";

    // Refusals keep the status "failed": nothing was started.
    if (!isKnownDiagnosticProfile(profile)) {
        result.error = "unknown diagnostic profile: " + profile;
        return result;
    }
    if (!config.diagnostics.enabled) {
        result.error = "diagnostics are disabled";
        return result;
    }
    const DiagnosticsProfileConfig& settings = diagnosticsProfileForKind(config, profile);
    if (!settings.enabled) {
        result.error = "diagnostic profile is disabled: " + profile;
        return result;
    }
    // Not a final refusal: the caller can repeat the same request with `confirmed` set.
    if (settings.require_confirmation && !request.confirmed) {
        result.confirmation_required = true;
        result.status = "confirmation_required";
        result.error = "profile requires confirmation: " + profile;
        return result;
    }
    if (!request.container.empty() && !isValidContainerName(request.container)) {
        result.error = "invalid container name";
        return result;
    }
    if (!request.target.empty() && !isValidNetworkTarget(request.target)) {
        result.error = "invalid network target";
        return result;
    }
    result.status = "running";

    // Runs before the new directory exists, so the new bundle cannot be among the entries
    // examined.
    sweepExpiredBundles(config);
    const fs::path root = diagnosticsDirectory(config);
    ensureDirectory(root);
    const std::string stamp = compactTimestamp();
    // A long server name is cut like a file label: the directory, its archive and their pieces
    // keep names of at most 255 bytes.
    result.diag_id = safeNamePart("diag_" + fitFileLabel(config.agent.server_name) + "_" + profile + "_" + stamp +
                                      "_" + generateId("id"),
                                  "diag");
    result.bundle_dir = root / result.diag_id;
    ensureDirectory(result.bundle_dir);
    result.summary_path = result.bundle_dir / "summary.md";
    result.manifest_path = result.bundle_dir / "manifest.json";

    BundleContext context{config, result, effective, result.bundle_dir, nlohmann::json::array(),
                          nlohmann::json{{"mode", effective.redaction}, {"replacements", nlohmann::json::object()}}};
    const std::set<std::string> areas = profileAreas(profile);
    // The order comes from kAreas and not from the set, which is sorted by name: an incident runs
    // system, disk, docker, logs.
    for (const AreaCollector& area : kAreas) {
        if (areas.count(area.area) != 0) area.collect(context);
    }

    // The scan comes after the last collector, so it covers the output of each area, and before
    // the report that has to contain its findings.
    const nlohmann::json findings = scanBundleForPossibleSecrets(result.bundle_dir);
    // Findings block only when the configuration says so. Otherwise they are just recorded in the
    // report and the status stays "ok".
    result.blocked_for_secrets = config.diagnostics.redaction.fail_on_possible_secret && !findings.empty();
    result.status = result.blocked_for_secrets ? "blocked_for_secrets" : "ok";
    context.redaction_report["possible_secret_findings"] = findings;
    writeBundleFile(result.bundle_dir / "redaction_report.json", jsonPrettyText(context.redaction_report));

    // The checksum list comes last because it covers the summary and the manifest.
    writeSummary(result, context);
    writeManifest(result, context);
    writeBundleChecksums(result.bundle_dir);

    // Either the profile or the request can ask for an archive; neither can veto the other.
    if (settings.archive || request.archive) {
        archiveStep(result, [&] {
            archiveBundle(result, config);
            splitBundleArchive(result, config);
        });
    }
    // Written again because the archive step may have changed the status, error, archive path or
    // pieces. The checksums follow since the manifest's digest may have changed.
    writeManifest(result, context);
    writeBundleChecksums(result.bundle_dir);
    if (!result.archive_path.empty()) {
        // The second pass packs the manifest and checksums that record the first archive.
        archiveStep(result, [&] {
            // An archive cannot contain its own final size and digest. The packed manifest
            // therefore describes the first archive, while the copy left in the directory is
            // rewritten for the second.
            archiveBundle(result, config);
            splitBundleArchive(result, config);
            writeManifest(result, context);
            writeBundleChecksums(result.bundle_dir);
        });
    }
    // The summary is made last so that it sees the final status, including a failed second pass.
    writeSummary(result, context);
    // The summary changed after the last checksum list, so the list is made once more.
    writeBundleChecksums(result.bundle_dir);

    // A blocked bundle has no error text and so counts as ok: it was made. Callers have to look at
    // blocked_for_secrets separately.
    result.ok = result.error.empty() && result.status != "archive_failed";
    setOwnerOnlyMode(result.summary_path);
    setOwnerOnlyMode(result.manifest_path);
    return result;
}

}  // namespace kelvo_monitoring
