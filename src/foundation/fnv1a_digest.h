#pragma once
// The short digest of a text that state keys and file names use to tell texts apart.
#include <string>

namespace kelvo_monitoring {

// 64-bit FNV-1a (offset basis 0x14650fb0739d0383) in lowercase hex without leading zeros.
std::string fnv1aHex(const std::string& bytes);

}  // namespace kelvo_monitoring
