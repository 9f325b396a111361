#pragma once
// Relay service key files for tests. The encrypted form is made with the openssl command line,
// independently of the agent's own decryption: the key by `openssl kdf PBKDF2` (HMAC-SHA256), the
// AES-256-GCM ciphertext by `openssl enc -aes-256-ctr` from the counter block after J0, and the tag
// from `openssl enc -aes-256-ecb` (H and E(K, J0)) with GHASH of NIST SP 800-38D computed here.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo_test {

using ByteVector = std::vector<std::uint8_t>;

// PBKDF2-HMAC-SHA256 of the passphrase, 32 bytes (openssl kdf).
ByteVector opensslPbkdf2Sha256(const std::string& passphrase, const ByteVector& salt, int iterations);

// AES-256-GCM of `plaintext` under `key` with a 12-byte IV: the ciphertext followed by the 16-byte tag.
ByteVector opensslAes256Gcm(const ByteVector& key, const ByteVector& iv, const std::string& plaintext);

// The "secret" object of the encrypted form holding `plaintext` (normally {"delegate_secret": ...}).
// `iterations` below 0 leaves the member out (the reader's default, 210000, is then used).
nlohmann::json encryptedSecret(const std::string& passphrase, const std::string& plaintext, const ByteVector& salt,
                               const ByteVector& iv, int iterations);

// A fixed 32-byte delegate seed (bytes 0x00 to 0x1f plus `variant`) and its public key as the
// project's ML-DSA-65 derives it, in unpadded base64url.
ByteVector testSeed(std::uint8_t variant = 0);
std::string publicKeyOf(const ByteVector& seed);

// A service key that passes every validation rule, its seed in the plain form.
nlohmann::json validServiceKey(const ByteVector& seed, const std::string& walletId = "AgentWallet0000000000000000000001",
                               const std::string& relayUrl = "");

}  // namespace kelvo_test
