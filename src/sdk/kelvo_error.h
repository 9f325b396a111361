#pragma once
// The SDK's one exception type: a runtime error that also names the layer that failed.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvo {

class KelvoError : public std::runtime_error {
public:
    enum class Kind : std::uint32_t {
        invalid_argument = 0,
        validation = 1,
        network = 2,
        timeout = 3,
        protocol = 4,
        crypto = 5,
        unsupported = 6,
        server = 7,
    };

    KelvoError(Kind kind, const std::string& message);
    ~KelvoError() override;

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// "invalid_argument", "validation", ... for the codes above; "unknown" for any other code.
const char* kindName(KelvoError::Kind kind) noexcept;
const char* kindName(std::uint32_t code) noexcept;

}  // namespace kelvo
