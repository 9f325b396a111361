// The service key file as the agent loads it (plain and encrypted forms), and its validation.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "telegram/service_key.h"

namespace {

// PBKDF2 runs as many rounds as the file asks for; a slow key is the file's own choice, not a
// fault, so inputs asking for more rounds than a quick run allows are left out.
bool asksForManyRounds(const std::string& text) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return false;
    const auto secret = document.find("secret");
    if (secret == document.end() || !secret->is_object()) return false;
    const auto rounds = secret->find("iterations");
    if (rounds == secret->end()) return true;  // the default, 210000
    return rounds->is_number() && rounds->get<double>() > 2000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelvo_fuzz::asText(data, size);
    if (asksForManyRounds(text)) return 0;
    const std::string path = kelvo_fuzz::writeInputFile("service-key.json", data, size);
    for (const char* passphrase : {"", "fuzz"}) {
        try {
            const kelvo_monitoring::ServiceKey key = kelvo_monitoring::loadServiceKey(path, passphrase);
            if (key.plaintext_secret && key.delegate_secret.empty()) __builtin_trap();
            const auto problems = kelvo_monitoring::validateServiceKey(key);
            if (problems.size() > 8) __builtin_trap();
            if (problems.empty() && key.delegate_secret.size() != 32) __builtin_trap();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
