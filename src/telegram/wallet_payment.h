#pragma once
// The wallet transfer that pays for a templated relay message: its amount, its signed text and
// its body. TelegramClient::payForTemplate (declared with the client) puts them together.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/codec.h"

namespace kelvo_monitoring {

struct WalletTransfer {
    std::string sender;    // the service key's wallet
    std::string receiver;  // the relay's wallet
    std::string amount;    // nine decimals (paymentAmountText)
    std::uint64_t microtimestamputc = 0;
    std::string memo;  // the payment code
    std::string delegate_pubkey;
};

// The price text of the relay's list with exactly nine decimals: blanks trimmed, an empty price
// "0.000000000", no "." gets ".000000000", longer fractions are cut (no rounding), shorter ones
// padded with "0". Not otherwise checked.
std::string paymentAmountText(const std::string& price);
// True when the amount has no digit 1 to 9 (nothing to pay).
bool isFreeAmount(const std::string& amount);

// "KVLv3|op=transfer|sender=...|receiver=...|amount=...|microtimestamputc=...|memo=...|delegate_pubkey=..."
std::string walletTransferText(const WalletTransfer& transfer);
// The POST body of "/wallet/transfer": the transfer's members and "sign".
nlohmann::json walletTransferBody(const WalletTransfer& transfer, const std::string& signature);

// The unpadded base64url ML-DSA-65 signature of the SHA3-256 digest of the text, under the
// delegate seed. Throws the SDK's KelvoError (a seed that is not 32 bytes, a signing failure).
std::string signWithDelegateSecret(const std::string& text, kelvo::ByteView delegateSecret);

// 16 characters of A-Z a-z 0-9 from the cryptographic generator; throws "OpenSSL random failed".
std::string randomAlphanumeric();

}  // namespace kelvo_monitoring
