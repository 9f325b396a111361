// The package-server stand-in as a program, for scripts that exercise the installed agent:
//
//   package-server-stand-in <env file> [--publish <channel> <version> <package file>]...
//                           [--serve <channel> <name> <file>]...
//
// Once it listens it writes <env file>: shell lines that point a client at the server
// (KELVO_PACKAGE_BASE) and make curl and wget trust its certificate. It serves until SIGTERM or
// SIGINT, then prints every request it answered as "<method> <path>", one a line, and exits 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/command_runner.h"
#include "foundation/files.h"
#include "support/package_server_stand_in.h"

namespace {

int usage() {
    std::cerr << "usage: package-server-stand-in <env file> [--publish <channel> <version> <package file>]..."
                 " [--serve <channel> <name> <file>]...\n";
    return 2;
}

// Written beside the target and renamed, so a reader never sees half of it.
void writeEnvFile(const std::string& path, const kelvo_test::PackageServerStandIn& server) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << "export KELVO_PACKAGE_BASE=" << kelvo_monitoring::shellQuote(server.baseUrl()) << "\n";
        for (const auto& [name, value] : server.trustEnv()) {
            if (value) {
                out << "export " << name << "=" << kelvo_monitoring::shellQuote(*value) << "\n";
            } else {
                out << "unset " << name << "\n";
            }
        }
        if (!out.flush()) throw std::runtime_error("cannot write " + partial);
    }
    std::filesystem::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // Blocked before the server's threads start, so that only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        kelvo_test::PackageServerStandIn server;
        for (int i = 2; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--publish" && i + 3 < argc) {
                server.publish(argv[i + 1], argv[i + 2], kelvo_monitoring::readFile(argv[i + 3]));
                i += 3;
            } else if (option == "--serve" && i + 3 < argc) {
                server.serve(argv[i + 1], argv[i + 2], kelvo_monitoring::readFile(argv[i + 3]));
                i += 3;
            } else {
                return usage();
            }
        }
        writeEnvFile(argv[1], server);
        int signal = 0;
        sigwait(&stop, &signal);
        for (const kelvo_test::RecordedRequest& request : server.requests()) {
            std::cout << request.method << " " << request.path << "\n";
        }
        std::cout.flush();
    } catch (const std::exception& error) {
        std::cerr << "package-server-stand-in: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
