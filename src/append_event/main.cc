#include "append_event/append_event.h"

// Takes no arguments; everything comes from the environment and the configuration file.
int main() { return kelvo_monitoring::runAppendEvent(); }
