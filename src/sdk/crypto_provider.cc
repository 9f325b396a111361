/*
 * Signs, verifies, hashes and derives keys and wallet ids on top of native functions that return
 * zero for success. Output buffers are sized from the native constants, and a nonzero status
 * becomes a KelvoError, or false when verifying. The optional seed is the only state used here:
 * each signature derives the key pair from it again and wipes the secret key afterwards.
 */
#include "sdk/crypto_provider.h"

#include <openssl/crypto.h>

#include "sdk/identifiers.h"
#include "sdk/kelvo_error.h"
#include "sdk/native_crypto.h"

namespace kelvo {
namespace {

[[noreturn]] void cryptoFailure(const char* message) { throw KelvoError(KelvoError::Kind::crypto, message); }

void requireLength(ByteView bytes, std::size_t expected, const char* what) {
    if (bytes.size() != expected)
        throw KelvoError(KelvoError::Kind::validation, std::string(what) + " has invalid length");
}

// Wipes a secret buffer before it is freed.
struct Wipe {
    // A reference, so the guard must be declared after its buffer: it is then destroyed first,
    // while the memory is still there, also when an exception leaves the function.
    Bytes& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// An empty view may hold any pointer, so the native calls get null together with length zero.
const std::uint8_t* dataOrNull(ByteView bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

CryptoProvider::~CryptoProvider() = default;

NativePqCryptoProvider::NativePqCryptoProvider() = default;

NativePqCryptoProvider::NativePqCryptoProvider(ByteView seed) {
    // The native key derivation receives the seed without a length, so the size has to be right
    // before it is stored.
    requireLength(seed, kNativeMldsa65SeedBytes, "ML-DSA-65 seed");
    seed_.emplace(seed.begin(), seed.end());
}

NativePqCryptoProvider::~NativePqCryptoProvider() {
    // Runs before the member is destroyed and its memory released.
    if (seed_) OPENSSL_cleanse(seed_->data(), seed_->size());
}

Base64Url NativePqCryptoProvider::sign(ByteView message) const {
    if (!seed_) cryptoFailure("NativePqCryptoProvider needs an ML-DSA-65 seed for signing");
    Bytes publicKey(kNativeMldsa65PublicKeyBytes, 0);
    Bytes secretKey(kNativeMldsa65SecretKeyBytes, 0);
    Wipe wipeSecret{secretKey};
    if (nativeMldsa65KeypairFromSeed(seed_->data(), publicKey.data(), secretKey.data()) != 0)
        cryptoFailure("ML-DSA-65 keypair derivation failed");
    Bytes signature(kNativeMldsa65SignatureBytes, 0);
    std::size_t length = 0;
    if (nativeMldsa65Sign(dataOrNull(message), message.size(), secretKey.data(), signature.data(), &length) != 0)
        cryptoFailure("ML-DSA-65 signing failed");
    // Only the length reported by the native call is encoded, not the whole buffer.
    return makeBase64Url(encodeBase64Url(ByteView(signature.data(), length)));
}

// False means a missing or non-matching signature. A public key of the wrong size or text that is
// not base64url throws instead.
bool NativePqCryptoProvider::verify(ByteView message, const Base64Url& signature, ByteView publicKey) const {
    requireLength(publicKey, kNativeMldsa65PublicKeyBytes, "ML-DSA-65 public key");
    const Bytes decoded = decodeBase64Url(signature.view());
    if (decoded.empty()) return false;
    return nativeMldsa65Verify(dataOrNull(message), message.size(), decoded.data(), decoded.size(),
                               publicKey.data()) == 0;
}

Bytes NativePqCryptoProvider::sha3_256(ByteView message) const {
    Bytes digest(kNativeSha3_256Bytes, 0);
    if (nativeSha3_256(dataOrNull(message), message.size(), digest.data()) != 0) cryptoFailure("native sha3-256 failed");
    return digest;
}

Bytes NativePqCryptoProvider::sha3_512(ByteView message) const {
    Bytes digest(kNativeSha3_512Bytes, 0);
    if (nativeSha3_512(dataOrNull(message), message.size(), digest.data()) != 0) cryptoFailure("native sha3-512 failed");
    return digest;
}

Bytes NativePqCryptoProvider::publicKeyFromSeed(ByteView seed) const {
    requireLength(seed, kNativeMldsa65SeedBytes, "ML-DSA-65 seed");
    Bytes publicKey(kNativeMldsa65PublicKeyBytes, 0);
    Bytes secretKey(kNativeMldsa65SecretKeyBytes, 0);
    // Placed before the derivation so that the failure path wipes the secret key too; only the
    // public key leaves the function.
    Wipe wipeSecret{secretKey};
    if (nativeMldsa65KeypairFromSeed(seed.data(), publicKey.data(), secretKey.data()) != 0)
        cryptoFailure("ML-DSA-65 keypair derivation failed");
    return publicKey;
}

std::string NativePqCryptoProvider::deriveWalletId(ByteView publicKey) const {
    // std::string reads up to the first zero byte, so the id has to end within this buffer, which
    // starts out zeroed.
    char out[kNativeWalletIdBytes] = {};
    if (nativeDeriveWalletId(dataOrNull(publicKey), publicKey.size(), out) != 0)
        cryptoFailure("wallet_id derivation failed");
    return parseWalletId(std::string(out)).value();
}

}  // namespace kelvo
