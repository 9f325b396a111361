#pragma once
// What the program knows about its own build: fixed when the build is configured.
#include <string>

namespace kelvo_monitoring {

inline constexpr const char* kServiceName = "kelvo-monitoring-agent";

struct BuildIdentity {
    std::string version;           // "0.6.08.122111"
    std::string commit;            // 40 lower-case hex digits (zeros when unknown)
    std::string build_time;        // UTC "%Y-%m-%dT%H:%M:%SZ"
    std::string build_profile;     // "Release", "Debug", ...
    std::string package_revision;  // "58"
};

const BuildIdentity& buildIdentity();

}  // namespace kelvo_monitoring
