#pragma once
// Identifier value types made from untrusted text, and the two protocol markers.
// Makers trim their input, validate it and throw KelvoError (kind validation) when it does not fit.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo {

namespace detail {
// One validated, normalised text; only its maker builds one.
template <typename Tag>
class CheckedText {
public:
    const std::string& value() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }

    static CheckedText fromChecked(std::string text) { return CheckedText(std::move(text)); }

private:
    explicit CheckedText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};
}  // namespace detail

using WalletId = detail::CheckedText<struct WalletIdTag>;    // exactly 32 base62 characters
using ZkId = detail::CheckedText<struct ZkIdTag>;            // 12..64 base62 characters
using NonceId = detail::CheckedText<struct NonceIdTag>;      // 1..128 of A-Z a-z 0-9 - . _
using BlockId = detail::CheckedText<struct BlockIdTag>;      // exactly 16 lower-case hex digits
using HexString = detail::CheckedText<struct HexStringTag>;  // non-empty, even, lower-case hex

WalletId parseWalletId(const std::string& text);
ZkId parseZkId(const std::string& text);
NonceId parseNonceId(const std::string& text);
BlockId parseBlockId(const std::string& text);
HexString parseEvenHexText(const std::string& text);

enum class ProtocolVersion : std::uint32_t { v3 = 0 };
enum class CryptoProfile : std::uint32_t { kvl_pq_v1 = 0 };

// "v3"; kind unsupported for any other code.
std::string protocolVersionText(ProtocolVersion version);
// Accepts exactly "v3" or "3" (no trimming, case-sensitive).
ProtocolVersion checkProtocolVersion(std::string_view text);
// "kvl-pq-v1"; kind unsupported for any other code.
std::string cryptoProfileText(CryptoProfile profile);
// Accepts exactly "kvl-pq-v1".
CryptoProfile checkCryptoProfile(std::string_view text);

}  // namespace kelvo
