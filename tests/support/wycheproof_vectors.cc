/*
 * Opens a named vector file below the test data directory and parses it as JSON; malformed JSON
 * throws the parser's own exception.
 */
#include "support/wycheproof_vectors.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelvo_test {

nlohmann::json loadWycheproof(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(KELVO_TESTDATA_DIR) / "wycheproof" / name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing test vector file " + path.string());
    return nlohmann::json::parse(in);
}

}  // namespace kelvo_test
