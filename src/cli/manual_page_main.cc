#include <iostream>

#include "cli/manual_page.h"

// Run at package build: prints the manual page sections that help2man includes. Not installed.
int main() {
    std::cout << kelvo_monitoring::manualPageSections();
    return std::cout.flush() ? 0 : 1;
}
