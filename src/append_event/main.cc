#include "append_event/append_event.h"

// Everything comes from the environment and the configuration file; only --help and --version
// are read from the command line.
int main(int argc, char** argv) { return kelvo_monitoring::runAppendEventCommandLine(argc, argv); }
