#pragma once
// The relay service key: the JSON file that names the paying wallet, the delegation rule (DSR) and
// the delegate's ML-DSA-65 seed, stored encrypted under a passphrase (PBKDF2-HMAC-SHA256 and
// AES-256-GCM) or in plain base64url. Loading, validation and import of that file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace kelvo_monitoring {

// An allocator that overwrites memory with zeros before it gives it back, so that a secret held in
// a container does not outlive its use (reallocations included).
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
    void deallocate(T* pointer, std::size_t count) noexcept {
        OPENSSL_cleanse(pointer, count * sizeof(T));
        ::operator delete(pointer);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes (the delegate seed); wiped when released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Overwrites the text with zeros (its length stays).
void wipeText(std::string& text) noexcept;

struct ServiceKey {
    std::string schema;
    std::string service;
    std::string wallet_id;
    std::string relay_url;
    std::string crypto_profile;
    std::string protocol = "v3";
    std::string dsr_id;
    std::string dsr_status;
    std::string delegate_pubkey;  // unpadded base64url of the 1952-byte ML-DSA-65 public key
    bool can_read = false;
    bool can_write = false;
    bool can_transfer = false;
    SecretBytes delegate_secret;  // the 32-byte ML-DSA-65 seed; never logged or shown
    // The secret was read unencrypted from the file ("plaintext_dev_only" or a "delegate_secret"
    // member); status views warn about it.
    bool plaintext_secret = false;
};

// Reads and, for the encrypted form, decrypts the key file. Throws std::exception on every failure
// ("cannot read <path>", the JSON library's errors, the decryption texts, the base64url texts);
// missing members are not failures of the loader but problems of validateServiceKey.
ServiceKey loadServiceKey(const std::filesystem::path& path, const std::string& passphrase);

// What makes the key unusable for payments, in a fixed order; empty when it is usable.
std::vector<std::string> validateServiceKey(const ServiceKey& key);

// Copies the key file into place: a temporary file of mode 0600 in the destination's directory,
// synced and renamed over the destination. Throws "service-key source not found: <source>" and
// the file errors.
void importServiceKey(const std::filesystem::path& source, const std::filesystem::path& destination);

// A member as text: a string as is, another non-null value as compact JSON; `fallback` when the
// value is not an object or the member is missing or null.
std::string jsonStringField(const nlohmann::json& value, const std::string& key, const std::string& fallback);
// A member as a flag: a boolean as is, an integer when non-zero as a 32-bit value, anything else
// when its jsonStringField text is exactly "1", "true" or "yes".
bool jsonBoolField(const nlohmann::json& value, const std::string& key);
// The decoded "delegate_secret" member (unpadded base64url); empty when missing or empty.
// Throws the codec's error for text that does not decode.
SecretBytes jsonDelegateSecret(const nlohmann::json& value);

}  // namespace kelvo_monitoring
