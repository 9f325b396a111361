#include "telegram/wallet_payment.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

#include "sdk/crypto_provider.h"

namespace kelvo_monitoring {

namespace {

constexpr std::size_t kDecimals = 9;

// Blanks as the C locale classifies them, removed from both ends.
std::string trimBlanks(std::string text) {
    std::size_t begin = 0;
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    std::size_t end = text.size();
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::string paymentAmountText(const std::string& price) {
    const std::string trimmed = trimBlanks(price);
    if (trimmed.empty()) return "0." + std::string(kDecimals, '0');
    const std::size_t point = trimmed.find('.');
    if (point == std::string::npos) return trimmed + "." + std::string(kDecimals, '0');
    const std::size_t fraction = trimmed.size() - point - 1;
    if (fraction > kDecimals) return trimmed.substr(0, point + 1 + kDecimals);
    return trimmed + std::string(kDecimals - fraction, '0');
}

bool isFreeAmount(const std::string& amount) {
    return trimBlanks(amount).find_first_of("123456789") == std::string::npos;
}

std::string walletTransferText(const WalletTransfer& transfer) {
    return "KVLv3|op=transfer|sender=" + transfer.sender + "|receiver=" + transfer.receiver +
           "|amount=" + transfer.amount + "|microtimestamputc=" + std::to_string(transfer.microtimestamputc) +
           "|memo=" + transfer.memo + "|delegate_pubkey=" + transfer.delegate_pubkey;
}

nlohmann::json walletTransferBody(const WalletTransfer& transfer, const std::string& signature) {
    return {{"sender", transfer.sender},
            {"receiver", transfer.receiver},
            {"amount", transfer.amount},
            {"microtimestamputc", transfer.microtimestamputc},
            {"memo", transfer.memo},
            {"delegate_pubkey", transfer.delegate_pubkey},
            {"sign", signature}};
}

std::string signWithDelegateSecret(const std::string& text, kelvo::ByteView delegateSecret) {
    const kelvo::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const kelvo::Bytes digest = kelvo::NativePqCryptoProvider().sha3_256(bytes);
    const kelvo::NativePqCryptoProvider signer(delegateSecret);
    return signer.sign(digest).value();
}

std::string randomAlphanumeric() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("OpenSSL random failed");
    std::string code;
    for (const unsigned char b : bytes) code += kAlphabet[b % 62];
    return code;
}

}  // namespace kelvo_monitoring
