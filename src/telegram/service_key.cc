/*
 * Loads a service-key JSON file, checks it and copies it into place. loadServiceKey parses the
 * file, takes the delegate secret from its plaintext or encrypted form, and fills a ServiceKey
 * without judging its contents. validateServiceKey is the separate step that judges them, so a
 * caller should run it before relying on a loaded key. Guard objects overwrite the file text and
 * the parsed documents on each way out, exceptions included. importServiceKey copies the file's
 * bytes without parsing them.
 */
#include "telegram/service_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "foundation/files.h"
#include "foundation/json_reading.h"
#include "sdk/codec.h"
#include "sdk/crypto_provider.h"

namespace kelvo_monitoring {

using nlohmann::json;

namespace {

constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Used only when the encrypted form has no "iterations" member. The count must equal the one used
// for encryption, since another count derives another key.
constexpr int kDefaultIterations = 210000;
// One message serves all the cipher steps, because GCM verification cannot tell a wrong passphrase
// from altered data.
const char* const kDecryptFailure = "cannot decrypt service-key secret: bad passphrase or corrupted key";

// Zeros every string inside a JSON document (before the document is dropped).
void wipeJsonStrings(json& value) noexcept {
    // get_ref reaches the string stored in the document; get would wipe a copy and leave the
    // original in memory. Member names and numbers are not overwritten.
    if (value.is_string()) {
        wipeText(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipeJsonStrings(item);
    }
}

// Declared right after the document it refers to, so that it is destroyed first, while the
// document still exists. This also covers exits by exception.
struct JsonWipe {
    json& value;
    ~JsonWipe() { wipeJsonStrings(value); }
};

// Wipes as many bytes as the string holds at the end of the scope, so the string should not be
// shortened or moved from before then.
struct TextWipe {
    std::string& text;
    ~TextWipe() { wipeText(text); }
};

// Strict parse, nesting bounded. The library's message quotes the text it last read, which may be a
// piece of the secret; that quotation is cut off (the position stays in the message).
json parseKeyDocument(const std::string& text) {
    try {
        return readBoundedJson(text);
    } catch (const json::parse_error& error) {
        std::string message = error.what();
        const std::size_t quote = message.find("; last read:");
        if (quote != std::string::npos) message.erase(quote);
        throw std::runtime_error(message);
    }
}

// The member of an object, or `empty` when it is absent. A value that is not an object raises the
// JSON library's type error 306, as value() does.
const json& memberOrEmpty(const json& object, const char* key, const json& empty) {
    if (!object.is_object()) (void)object.value(key, empty);
    const auto it = object.find(key);
    // The result refers either into the object or to `empty`, so both must outlive it; a temporary
    // passed as `empty` would leave a dangling reference. A member that is null is returned as
    // null, not replaced.
    return it == object.end() ? empty : *it;
}

// The secret passes through two temporary buffers, the base64url text and the decoded bytes, and
// both are overwritten. The guard also wipes the text when decoding throws. A missing, null or
// empty member gives an empty secret and no error.
SecretBytes decodeSecretMember(const json& object, const char* key) {
    std::string text = jsonStringField(object, key, "");
    TextWipe wipe{text};
    if (text.empty()) return {};
    kelvo::Bytes decoded = kelvo::decodeBase64Url(text);
    SecretBytes result(decoded.begin(), decoded.end());
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return result;
}

// Salt, IV and ciphertext are not secret, so nothing is wiped here, unlike in decodeSecretMember.
kelvo::Bytes decodedMember(const json& object, const char* key) {
    const std::string text = jsonStringField(object, key, "");
    return text.empty() ? kelvo::Bytes() : kelvo::decodeBase64Url(text);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The decrypted secret of the "encrypted" form: PBKDF2-HMAC-SHA256 key, AES-256-GCM with the
// 16-byte tag after the ciphertext.
SecretBytes decryptSecret(const json& secret, const std::string& passphrase) {
    // Checked first, so that a missing passphrase gets its own message and not the general
    // decryption failure.
    if (passphrase.empty())
        throw std::runtime_error("encrypted service-key requires --passphrase or service_key_passphrase_file");
    const kelvo::Bytes salt = decodedMember(secret, "salt");
    const kelvo::Bytes iv = decodedMember(secret, "iv");
    const kelvo::Bytes ciphertext = decodedMember(secret, "ciphertext");
    // Keeps the subtraction of the tag size below from wrapping around. Exactly 16 bytes pass: a
    // tag with no data before it.
    if (ciphertext.size() < kTagBytes) throw std::runtime_error("encrypted service-key secret is too short");
    const auto iterationsMember = secret.find("iterations");
    const int iterations = iterationsMember == secret.end() ? kDefaultIterations : iterationsMember->get<int>();

    SecretBytes key(kKeyBytes, 0);
    // An empty vector may return a null data pointer, so a real address is passed along with the
    // length 0. kNothing below does the same for the IV and the data.
    static const unsigned char kNoSalt = 0;
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                          salt.empty() ? &kNoSalt : salt.data(), static_cast<int>(salt.size()), iterations,
                          EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");

    // A value of 48 bytes, for example, splits into 32 bytes of ciphertext and the 16-byte tag at
    // the end.
    const std::size_t dataBytes = ciphertext.size() - kTagBytes;
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throw std::runtime_error("OpenSSL decrypt context allocation failed");
    SecretBytes plaintext(dataBytes + kTagBytes, 0);  // room for what the cipher may write
    int written = 0;
    int finalBytes = 0;
    unsigned char tag[kTagBytes];
    std::copy(ciphertext.end() - kTagBytes, ciphertext.end(), tag);
    static const unsigned char kNothing = 0;
    // The order matters: the cipher is chosen first, and the IV length is set before the call that
    // reads the IV. The tag has to be in place before EVP_DecryptFinal_ex, which verifies it. The
    // chain stops at the first step that fails.
    const bool ok =
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.empty() ? &kNothing : iv.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), plaintext.data(), &written,
                          dataBytes == 0 ? &kNothing : ciphertext.data(), static_cast<int>(dataBytes)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &finalBytes) == 1;
    context.reset();
    // EVP_DecryptUpdate has already written output by now, but it is unverified until the final
    // step succeeds, so nothing of it may be used before this check.
    if (!ok) throw std::runtime_error(kDecryptFailure);
    plaintext.resize(static_cast<std::size_t>(written + finalBytes));

    // The decrypted bytes are themselves a JSON document with a "delegate_secret" member. The
    // return value is built before the guards run, so wiping the text and the document does not
    // affect it.
    std::string text(plaintext.begin(), plaintext.end());
    TextWipe wipeTextCopy{text};
    json document = parseKeyDocument(text);
    JsonWipe wipeDocument{document};
    return jsonDelegateSecret(document);
}

}  // namespace

void wipeText(std::string& text) noexcept {
    // Unlike a plain memset, OPENSSL_cleanse is not removed by the optimiser when the memory is
    // not read again.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// The fallback stands in for a missing or null member, not for an empty string, which is returned
// as it is. Other types come back as JSON text, so the number 5 gives "5".
std::string jsonStringField(const json& value, const std::string& key, const std::string& fallback) {
    if (!value.is_object()) return fallback;
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

bool jsonBoolField(const json& value, const std::string& key) {
    if (!value.is_object()) return false;
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<std::int32_t>() != 0;
    // Only these exact spellings count as true. "True" and "on" are false, and so is the number
    // 1.0, whose JSON text is "1.0".
    const std::string text = jsonStringField(value, key, "");
    return text == "1" || text == "true" || text == "yes";
}

SecretBytes jsonDelegateSecret(const json& value) { return decodeSecretMember(value, "delegate_secret"); }

ServiceKey loadServiceKey(const std::filesystem::path& path, const std::string& passphrase) {
    std::string content = readFile(path);
    TextWipe wipeContent{content};
    json document = parseKeyDocument(content);
    JsonWipe wipeDocument{document};

    ServiceKey key;
    key.schema = jsonStringField(document, "schema", "");
    key.service = jsonStringField(document, "service", "");
    key.wallet_id = jsonStringField(document, "wallet_id", "");
    key.relay_url = jsonStringField(document, "relay_url", "");
    key.crypto_profile = jsonStringField(document, "crypto_profile", "");
    key.protocol = jsonStringField(document, "protocol", "v3");

    const json emptyObject = json::object();
    // A missing "secret" becomes an empty object, which has no format and so ends in the last
    // branch below. That case, a non-object and an unknown format all lead to the
    // "delegate_secret" at the top level.
    const json& secret = memberOrEmpty(document, "secret", emptyObject);
    bool fromTopLevel = !secret.is_object();
    if (secret.is_object()) {
        const std::string format = jsonStringField(secret, "format", "");
        // The presence of "delegate_secret" outweighs the format: even with "encrypted" the member
        // is read as plaintext and the passphrase is not used.
        if (format == "plaintext_dev_only" || secret.contains("delegate_secret")) {
            key.delegate_secret = jsonDelegateSecret(secret);
            // Set only when a secret was really found, so an empty plaintext member does not mark
            // the key as holding one.
            key.plaintext_secret = !key.delegate_secret.empty();
        } else if (format == "encrypted") {
            key.delegate_secret = decryptSecret(secret, passphrase);
        } else {
            fromTopLevel = true;
        }
    }
    if (fromTopLevel) {
        key.delegate_secret = jsonDelegateSecret(document);
        key.plaintext_secret = !key.delegate_secret.empty();
    }

    const json& dsr = memberOrEmpty(document, "dsr", emptyObject);
    if (dsr.is_object()) {
        // "dsr_id" is used when "id" is missing or null; an "id" that is an empty string is kept.
        key.dsr_id = jsonStringField(dsr, "id", jsonStringField(dsr, "dsr_id", ""));
        key.dsr_status = jsonStringField(dsr, "status", "");
        key.delegate_pubkey = jsonStringField(dsr, "delegate_pubkey", "");
        const json& permissions = memberOrEmpty(dsr, "permissions", emptyObject);
        if (permissions.is_object()) {
            key.can_read = jsonBoolField(permissions, "can_read");
            key.can_write = jsonBoolField(permissions, "can_write");
            key.can_transfer = jsonBoolField(permissions, "can_transfer");
        }
    }
    // The key inside "dsr" wins; the top-level one only fills in when that is empty.
    if (key.delegate_pubkey.empty()) key.delegate_pubkey = jsonStringField(document, "delegate_pubkey", "");
    return key;
}

// Collects the problems instead of stopping at the first, so one run can report several. An empty
// list means that the key passed.
std::vector<std::string> validateServiceKey(const ServiceKey& key) {
    std::vector<std::string> problems;
    if (key.schema != "kelvo.service-key.v1") problems.emplace_back("service-key schema must be kelvo.service-key.v1");
    // The length must be 16 to 128 characters, with only letters, digits, "_" and "-". A
    // 15-character id fails, and so does a longer one with a dot in it.
    bool walletOk = key.wallet_id.size() >= 16 && key.wallet_id.size() <= 128;
    for (const char c : key.wallet_id) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        walletOk = walletOk && allowed;
    }
    if (!walletOk) problems.emplace_back("wallet_id is invalid");
    if (key.crypto_profile != "kvl-pq-v1") problems.emplace_back("crypto_profile must be kvl-pq-v1");
    if (key.dsr_status != "active") problems.emplace_back("DSR rule must be active");
    if (!key.can_transfer) problems.emplace_back("DSR permissions must include transfer");
    if (key.delegate_pubkey.empty()) problems.emplace_back("DSR delegate_pubkey is required");
    if (key.delegate_secret.empty()) problems.emplace_back("delegate secret is required");
    // Runs only when both halves are present, as a missing one is already reported above. The
    // public key is derived from the secret as a seed and compared as text, so delegate_pubkey
    // must be in the form encodeBase64Url writes. Exceptions become entries in the list.
    if (!key.delegate_pubkey.empty() && !key.delegate_secret.empty()) {
        try {
            const kelvo::NativePqCryptoProvider provider;
            const kelvo::Bytes publicKey = provider.publicKeyFromSeed(key.delegate_secret);
            if (kelvo::encodeBase64Url(publicKey) != key.delegate_pubkey)
                problems.emplace_back("delegate secret does not match DSR delegate_pubkey");
        } catch (const std::exception& error) {
            problems.emplace_back(std::string("delegate secret validation failed: ") + error.what());
        }
    }
    return problems;
}

void importServiceKey(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // With the error code overload, a path that cannot be examined does not throw but counts as
    // not found.
    std::error_code ignored;
    if (!std::filesystem::exists(source, ignored))
        throw std::runtime_error("service-key source not found: " + source.string());
    ensureParentDirectory(destination);
    std::string content = readFile(source);
    TextWipe wipeContent{content};
    // The content may hold a plaintext secret, so the file is written with mode 0600, readable and
    // writable by its owner alone, and the mode is applied again afterwards.
    writeFileAtomic(destination, content, 0600);
    setOwnerOnlyMode(destination);
}

}  // namespace kelvo_monitoring
