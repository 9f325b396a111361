#include "foundation/identifiers.h"

#include <cstdio>
#include <random>

#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {
struct IdGenerator {
    std::random_device device;
    std::mt19937_64 engine{device()};
};

IdGenerator& idGenerator() {
    // A throwing initialiser leaves the static uninitialised, so the next call tries again.
    static IdGenerator generator;
    return generator;
}
}  // namespace

std::string generateId(const std::string& prefix) {
    IdGenerator& generator = idGenerator();
    std::string id = prefix + "_" + compactTimestamp() + "_";
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(generator.engine()));
    return id + hex;
}

}  // namespace kelvo_monitoring
