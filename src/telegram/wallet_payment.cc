/*
 * Pays for one templated relay message with a signed wallet transfer and notes the payment in the
 * message's payload. payForTemplate asks the relay for its wallet and its prices, turns the price
 * into a fixed-width amount, loads the service key and posts one signed body to the payment relays
 * in turn. The helpers before it build the signed text and the JSON body from the same
 * WalletTransfer, so both carry equal values. The payload gets a tx_hash only after a relay has
 * returned one.
 */
#include "telegram/wallet_payment.h"

#include <openssl/rand.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "foundation/files.h"
#include "foundation/time_utils.h"
#include "sdk/crypto_provider.h"
#include "sdk/identifiers.h"
#include "telegram/payment_relay.h"
#include "telegram/service_key.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

using nlohmann::json;

namespace {

constexpr std::size_t kDecimals = 9;
// Applies to each relay attempt by itself: three silent relays can hold the caller for about 6
// seconds.
constexpr std::int64_t kTransferTimeoutMs = 2000;

void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// The price of `templateName` in the relay's settings; "text_message" is the default price, and
// without it the template is free. Raises the JSON library's type errors for a list that is not an
// object and for a price that is not a string.
std::string templatePrice(const json& settings, const std::string& templateName) {
    const json prices = settings.value("prices_kvl", json::object());
    // Called only for its throw: find() on an array or a string just returns end(), which would
    // make the template look free.
    if (!prices.is_object()) (void)prices.value(templateName, json());  // type error 306
    const auto fallback = prices.find("text_message");
    // Read before the template's own entry, so a "text_message" price that is not a string raises
    // even when the template has its own price.
    const std::string defaultPrice = fallback == prices.end() ? "0" : fallback->get<std::string>();
    const auto entry = prices.find(templateName);
    return entry == prices.end() ? defaultPrice : entry->get<std::string>();
}

// The passphrase file's content, trimmed; empty when the setting is empty or the file is absent.
std::string readPassphrase(const TelegramConfig& telegram) {
    const std::filesystem::path& path = telegram.service_key_passphrase_file;
    std::error_code ignored;
    // With the error_code a path that cannot be checked counts as absent instead of throwing.
    if (path.empty() || !std::filesystem::exists(path, ignored)) return "";
    std::string content = readFile(path);
    std::string passphrase = trimWhitespace(content);
    // The untrimmed text is a second copy of the secret and ends here; wiping the returned copy is
    // left to the caller.
    wipeText(content);
    return passphrase;
}

// Declare it after the string it refers to: it is then destroyed first, and wipes the text on each
// way out of the block, early returns and exceptions included.
struct PassphraseWipe {
    std::string& text;
    ~PassphraseWipe() { wipeText(text); }
};

}  // namespace

std::string paymentAmountText(const std::string& price) {
    const std::string trimmed = trimWhitespace(price);
    if (trimmed.empty()) return "0." + std::string(kDecimals, '0');
    const std::size_t point = trimmed.find('.');
    if (point == std::string::npos) return trimmed + "." + std::string(kDecimals, '0');
    // Digits after the point: "1.5" has 1 and gets 8 zeros, "1.500000000"; "0.1234567891" has 10
    // and keeps its first 11 characters, "0.123456789".
    const std::size_t fraction = trimmed.size() - point - 1;
    if (fraction > kDecimals) return trimmed.substr(0, point + 1 + kDecimals);
    return trimmed + std::string(kDecimals - fraction, '0');
}

bool isFreeAmount(const std::string& amount) {
    return trimWhitespace(amount).find_first_of("123456789") == std::string::npos;
}

std::string walletTransferText(const WalletTransfer& transfer) {
    // The signature is made over these exact bytes, so a changed name, separator or order gives a
    // different signature for the same transfer.
    return "KVLv3|op=transfer|sender=" + transfer.sender + "|receiver=" + transfer.receiver +
           "|amount=" + transfer.amount + "|microtimestamputc=" + std::to_string(transfer.microtimestamputc) +
           "|memo=" + transfer.memo + "|delegate_pubkey=" + transfer.delegate_pubkey;
}

nlohmann::json walletTransferBody(const WalletTransfer& transfer, const std::string& signature) {
    // The time stays a JSON number here, while the signed text holds its decimal digits.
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
    // The first provider is built without the seed and only hashes; the second holds the seed and
    // signs the 32-byte digest, not the text.
    const kelvo::Bytes digest = kelvo::NativePqCryptoProvider().sha3_256(bytes);
    const kelvo::NativePqCryptoProvider signer(delegateSecret);
    return signer.sign(digest).value();
}

std::string randomAlphanumeric() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("OpenSSL random failed");
    std::string code;
    // 62 is the alphabet without its closing NUL, which sizeof would count. A byte of 200 gives
    // 200 % 62 = 14, the letter "O".
    for (const unsigned char b : bytes) code += kAlphabet[b % 62];
    return code;
}


// True means the message may go out: paid now, paid before, free, or sent in a way that needs no
// payment. On false the payload is unchanged, since its members are written only on the successful
// paths.
bool TelegramClient::payForTemplate(json& payload, const std::string& templateName, std::string* error,
                                    HttpExchange* exchange) const {
    if (!isReady()) return true;
    const TelegramConfig& telegram = config_->telegram;
    if (isBotTransport(telegram)) return true;
    // These are the members a paid run writes below, so a payload that comes through again is not
    // paid for twice.
    if (jsonFieldPresent(payload, "tx_hash") && jsonFieldPresent(payload, "payer_wallet_id") &&
        jsonFieldPresent(payload, "payment_code"))
        return true;

    json wallet;
    if (!relayRequest("GET", "/api/v1/wallet", nullptr, wallet, error, exchange)) return false;
    const std::string announced = jsonFieldText(wallet, "wallet_id", "");
    if (announced.empty()) {
        setError(error, "telegram-service wallet_id is empty");
        return false;
    }
    std::string receiver;
    try {
        // The relay's wallet is parsed before the price is asked for or the key is read, so a
        // malformed one ends the call with no transfer signed.
        receiver = kelvo::parseWalletId(announced).value();
    } catch (const std::exception& invalid) {
        setError(error, std::string("telegram-service wallet_id is invalid: ") + invalid.what());
        return false;
    }
    json settings;
    if (!relayRequest("GET", "/api/v1/settings", nullptr, settings, error, exchange)) return false;
    const std::string amount = paymentAmountText(templatePrice(settings, templateName));
    // Tested after the cut to nine decimals: "0.0000000009" has become "0.000000000" and counts as
    // free.
    if (isFreeAmount(amount)) {
        payload["payment_mode"] = "dsr";
        return true;
    }
    // The same code goes into the signed text, the body and the payload's payment_code, which ties
    // the message to its transfer.
    const std::string memo = randomAlphanumeric();

    json record;
    bool paid = false;
    try {
        std::string passphrase = readPassphrase(telegram);
        PassphraseWipe wipe{passphrase};
        const ServiceKey key = loadServiceKey(telegram.service_key_file, passphrase);
        const std::vector<std::string> problems = validateServiceKey(key);
        if (!problems.empty()) {
            std::string text = "invalid telegram service-key:";
            for (const std::string& problem : problems) text += " " + problem + ";";
            setError(error, text);
            return false;
        }
        const std::vector<std::string> relays = resolvePaymentRelayUrl(*config_, key);
        if (relays.empty()) throw std::runtime_error("Network Registry returned no active Relay");

        WalletTransfer transfer;
        transfer.sender = key.wallet_id;
        transfer.receiver = receiver;
        transfer.amount = amount;
        transfer.microtimestamputc = static_cast<std::uint64_t>(nowMicros());
        transfer.memo = memo;
        transfer.delegate_pubkey = key.delegate_pubkey;
        const json body =
            walletTransferBody(transfer, signWithDelegateSecret(walletTransferText(transfer), key.delegate_secret));

        // A relay that gave no answer in time may still have booked the transfer: the next relay gets
        // the very same signed body (memo and time included), which the network books only once.
        std::string lastError;
        for (const std::string& relay : relays) {
            // Each attempt has its own exchange, so transport_failed below speaks of this relay
            // alone.
            HttpExchange exchange;
            json reply;
            lastError.clear();
            if (httpJsonRequest("POST", relayEndpointUrl(relay, "/wallet/transfer"), &body, reply, &lastError,
                                &exchange, kTransferTimeoutMs)) {
                const std::string hash = jsonFieldText(reply, "tx_hash", "");
                if (hash.empty()) {
                    lastError = "relay transfer response has no tx_hash";
                } else {
                    record = {{"tx_hash", hash},
                              {"payer_wallet_id", key.wallet_id},
                              {"receiver_wallet_id", receiver},
                              {"payment_code", memo},
                              {"paid_amount_kvl", amount}};
                    paid = true;
                }
                // Any successful reply ends the loop, even one without a tx_hash: that relay did
                // answer, so no other is asked.
                break;
            }
            // A relay that answered with a refusal ends the loop too; only a transport failure
            // moves on to the next one.
            if (!exchange.transport_failed) break;
        }
        // Holds the last attempt's text alone, and is dropped when a later relay took the
        // transfer.
        if (!paid) setError(error, lastError);
    } catch (const std::exception& failure) {
        setError(error, failure.what());
        return false;
    }
    if (!paid) return false;

    payload["payment_mode"] = "dsr";
    for (const char* member : {"tx_hash", "payer_wallet_id", "payment_code"})
        payload[member] = jsonFieldText(record, member, "");
    payload["payment"] = record;
    return true;
}
}  // namespace kelvo_monitoring
