#include "cli/command_line.h"
#include "sdk/discovery_http.h"

int main(int argc, char** argv) {
    kelvo::initCurlOnce();  // before any thread of the SDK or the Telegram client makes a request
    return kelvo_monitoring::runCommandLine(argc, argv);
}
