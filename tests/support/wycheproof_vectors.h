#pragma once
// The Wycheproof vector files kept in tests/data/wycheproof (see the README there).
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo_test {

// The parsed file `name` of tests/data/wycheproof. Throws std::runtime_error("missing test vector
// file <path>") when it cannot be opened, so the test that needs it fails instead of passing over it.
nlohmann::json loadWycheproof(const std::string& name);

}  // namespace kelvo_test
