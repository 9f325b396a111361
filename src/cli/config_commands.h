#pragma once
// The commands that run before the common configuration load: init, configure and config validate.
#include "cli/cli_options.h"

namespace kelvo_monitoring {

// Writes a new configuration from the defaults (host name, agent id, project id from the
// options; database and wallet key beside a non-default configuration path), through the wizard
// with --wizard. An existing file is kept unless --force was given. Returns 0; write errors are thrown.
int runInit(const CliOptions& options);

// The wizard over the existing file (loaded), or over the defaults with the database and wallet
// key beside a non-default path; then writes the file. Returns 0; errors are thrown.
int runConfigure(const CliOptions& options);

// Loads and validates the file: "Config OK" and 0, or one "ERROR: <message>" line per problem
// on standard error and 1. Loader errors are thrown.
int runConfigValidate(const CliOptions& options);

// The host name for a new configuration: HOSTNAME, else the output of `hostname`, sanitised;
// "localhost" when neither gives one.
std::string initHostName();

}  // namespace kelvo_monitoring
