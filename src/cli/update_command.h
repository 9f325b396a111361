#pragma once
// Self-update: moves the agent to the newest package of a release channel of the package server,
// with the package checked against the channel's SHA256SUMS before apt-get installs it.
#include <string>

#include "cli/cli_options.h"

namespace kelvo_monitoring {

// update [--check] [--auto] [--url url] [--base-url url] [--channel latest|stable], with the
// global --force and --dry-run. Returns the exit status: 0, 1 for a refused channel or a source
// that is not https, 4 for an install without root, 10 for --check with a newer version, else
// the install script's status. A failed VERSION download, a VERSION larger than 4096 bytes
// (whose download is ended there), an empty VERSION and a rejected configuration file are thrown
// as std::runtime_error.
int runUpdate(const CliOptions& options);

// The text without the "/" characters at its end.
std::string trimTrailingSlashes(std::string text);

// The base URL that the options name: --base-url, else --url less a trailing "/install.sh", else
// `configured`; trailing slashes removed in every case.
std::string updateBaseUrl(const std::string& baseOption, const std::string& installerUrl,
                          const std::string& configured);

// The shell line that prints the file at `url` (curl, else wget), over https only, also after
// redirects.
std::string versionFetchScript(const std::string& url);

// The shell line that downloads the channel's SHA256SUMS (at most 64 KiB) and package (at most
// 512 MiB) into a temporary directory, verifies the package against the list and installs it with
// apt-get. A file past its bound fails the script with "<file> с <url> больше <bound> байт.".
std::string installScript(const std::string& baseUrl, const std::string& channel);

}  // namespace kelvo_monitoring
