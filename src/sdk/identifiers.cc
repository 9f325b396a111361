/*
 * Turns text into checked identifier values and converts the two protocol markers to and from
 * text. Each identifier maker trims first, tests the trimmed text and only then moves it into
 * fromChecked, which tests nothing itself. Any new maker must therefore finish its checks before
 * that call.
 */
#include "sdk/identifiers.h"

#include "sdk/codec.h"
#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

// Marked noreturn so that the check functions below may end in this call without a return value.
[[noreturn]] void invalid(const char* message) { throw KelvoError(KelvoError::Kind::validation, message); }

bool isNonceChar(unsigned char c) { return isBase62Char(c) || c == '-' || c == '.' || c == '_'; }

}  // namespace

WalletId parseWalletId(const std::string& text) {
    std::string trimmed = trimText(text);
    if (trimmed.size() != 32 || !isBase62Text(trimmed)) invalid("wallet_id must be 32 base62 characters for Protocol v3");
    return WalletId::fromChecked(std::move(trimmed));
}

ZkId parseZkId(const std::string& text) {
    std::string trimmed = trimText(text);
    if (trimmed.size() < 12 || trimmed.size() > 64 || !isBase62Text(trimmed))
        invalid("zk_id must be a 12..64 character base62 token");
    return ZkId::fromChecked(std::move(trimmed));
}

NonceId parseNonceId(const std::string& text) {
    std::string trimmed = trimText(text);
    // The empty text needs its own test, since the loop below would accept it without looking at a
    // character.
    if (trimmed.empty() || trimmed.size() > 128) invalid("nonce_id must be a non-empty token");
    for (char c : trimmed)
        if (!isNonceChar(static_cast<unsigned char>(c))) invalid("nonce_id contains an unsupported character");
    return NonceId::fromChecked(std::move(trimmed));
}

BlockId parseBlockId(const std::string& text) {
    std::string hex = parseHexText(trimText(text));
    // Measured on the result of parseHexText, not on the raw input, so the limit holds for the
    // text that is stored.
    if (hex.size() != 16) invalid("block_id must be exactly 16 hex characters");
    return BlockId::fromChecked(std::move(hex));
}

HexString parseEvenHexText(const std::string& text) {
    std::string hex = parseHexText(trimText(text));
    if (hex.empty() || hex.size() % 2 != 0) invalid("hex string must be non-empty and even length");
    return HexString::fromChecked(std::move(hex));
}

std::string protocolVersionText(ProtocolVersion version) {
    // The enum can hold any 32-bit code through a cast, so other values are possible and are
    // reported as unsupported, not as validation.
    if (version == ProtocolVersion::v3) return "v3";
    throw KelvoError(KelvoError::Kind::unsupported, "unsupported protocol version");
}

ProtocolVersion checkProtocolVersion(std::string_view text) {
    // Both spellings give the same value, and protocolVersionText writes it back as "v3", so "3"
    // does not survive a round trip.
    if (text == "v3" || text == "3") return ProtocolVersion::v3;
    invalid("only Protocol v3 is supported by the kit SDK foundation");
}

std::string cryptoProfileText(CryptoProfile profile) {
    if (profile == CryptoProfile::kvl_pq_v1) return "kvl-pq-v1";
    throw KelvoError(KelvoError::Kind::unsupported, "unsupported crypto profile");
}

CryptoProfile checkCryptoProfile(std::string_view text) {
    if (text == "kvl-pq-v1") return CryptoProfile::kvl_pq_v1;
    invalid("only crypto_profile kvl-pq-v1 is supported");
}

}  // namespace kelvo
