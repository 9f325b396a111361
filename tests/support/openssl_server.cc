/*
 * Drives the `openssl` command line tool to make certificates and to run a real TLS server as a
 * child process. Children are started with their streams on /dev/null, so only exit statuses and
 * the listening port tell how they fare. The certificate has to exist before a server is built
 * from it. The server's constructor picks a port, starts the child and polls the port until it
 * accepts; the destructor ends the child and reaps it.
 */
#include "support/openssl_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvo_test {

namespace {

// Runs argv with standard streams on /dev/null; returns the child's pid.
pid_t spawnQuiet(const std::vector<std::string>& args) {
    // The pointers borrow from `args`, which outlives the spawn call. The array has to end with a
    // null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Searches PATH for the program and passes on the test's environment. Failure comes back as
    // the return value, not through errno, and `pid` is then not to be used.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Blocks until the child ends and reaps it, so no zombie stays behind. A signal arriving in the
// test process only interrupts the wait, which is then repeated.
int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Tests for a listener by a plain TCP connection that is closed at once, with no TLS handshake. It
// cannot tell whose listener answered.
bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

SelfSignedCertificate makeSelfSignedCertificate(const TempDir& dir, const std::string& name, int days,
                                                const std::string& commonName,
                                                const std::string& subjectAltName) {
    SelfSignedCertificate cert{dir.file(name + ".crt"), dir.file(name + ".key")};
    // `-nodes` leaves the private key unencrypted, so a server can load it without asking for a
    // passphrase, which nobody could type with stdin on /dev/null.
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                     cert.keyFile, "-out", cert.certFile, "-days", std::to_string(days),
                                     "-subj", "/CN=" + commonName};
    if (!subjectAltName.empty()) {
        args.push_back("-addext");
        args.push_back("subjectAltName=" + subjectAltName);
    }
    const pid_t pid = spawnQuiet(args);
    const int status = waitFor(pid);
    // Both checks are needed: a child killed by a signal has no exit status to read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl req failed");
    }
    return cert;
}

int freeLocalPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    // The socket is closed so that the caller's server can bind the port; from here on nothing
    // reserves it.
    close(fd);
    return ntohs(addr.sin_port);
}

OpensslServer::OpensslServer(const SelfSignedCertificate& certificate, int port) {
    // A free port can be taken by another test between the probe and the server's bind, and the
    // readiness probe would then reach that other server. So the server must still be running a
    // moment after its port accepts; otherwise it lost the port and a new one is tried.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // A port given by the caller is used again on each attempt; only with 0 is a new one
        // chosen.
        port_ = port > 0 ? port : freeLocalPort();
        pid_ = spawnQuiet({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                           certificate.certFile, "-key", certificate.keyFile, "-quiet"});
        bool up = false;
        // Up to 500 probes, 10 ms apart, give the server about five seconds to come up.
        for (int tries = 0; tries < 500 && !up; ++tries) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
            up = accepts(port_);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            int status = 0;
            // A result of 0 means that the child is still running, so the port that accepted is
            // taken to be its own. Any other result leaves no child to signal, hence the reset of
            // `pid_` before the next attempt.
            if (waitpid(pid_, &status, WNOHANG) == 0) return;
            pid_ = -1;
            continue;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            continue;
        }
        kill(pid_, SIGKILL);
        waitFor(pid_);
        pid_ = -1;
        throw std::runtime_error("openssl s_server did not start");
    }
    throw std::runtime_error("openssl s_server could not keep a port");
}

OpensslServer::~OpensslServer() {
    // `kill` with -1 would signal every process the user may reach, and with 0 the whole process
    // group, so only a real pid gets past this line.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting also means that the child has ended, and its port is no longer held by it, when the
    // destructor returns.
    waitFor(pid_);
}

}  // namespace kelvo_test
