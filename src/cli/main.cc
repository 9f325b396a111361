#include "cli/command_line.h"

int main(int argc, char** argv) { return kelvo_monitoring::runCommandLine(argc, argv); }
