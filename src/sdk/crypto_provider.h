#pragma once
// Signing and hashing behind one interface; the native provider signs with ML-DSA-65 (pure, empty
// context, deterministic) and hashes with SHA-3 through the native interface. Failures throw KelvoError.
#include <optional>
#include <string>

#include "sdk/codec.h"

namespace kelvo {

class CryptoProvider {
public:
    virtual ~CryptoProvider();
    virtual Base64Url sign(ByteView message) const = 0;
    virtual bool verify(ByteView message, const Base64Url& signature, ByteView publicKey) const = 0;
    virtual Bytes sha3_256(ByteView message) const = 0;
    virtual Bytes sha3_512(ByteView message) const = 0;
};

class NativePqCryptoProvider : public CryptoProvider {
public:
    // Without a seed the provider hashes, verifies and derives keys and wallet ids, but cannot sign.
    NativePqCryptoProvider();
    // Copies the 32-byte ML-DSA-65 seed (kind validation for another length); the copy is wiped on destruction.
    explicit NativePqCryptoProvider(ByteView seed);
    ~NativePqCryptoProvider() override;
    NativePqCryptoProvider(const NativePqCryptoProvider&) = default;
    NativePqCryptoProvider& operator=(const NativePqCryptoProvider&) = default;

    // The 3309-byte signature as base64url; kind crypto without a seed or when signing fails.
    Base64Url sign(ByteView message) const override;
    // Throws kind validation for a public key that is not 1952 bytes; a wrong signature gives false.
    bool verify(ByteView message, const Base64Url& signature, ByteView publicKey) const override;
    Bytes sha3_256(ByteView message) const override;
    Bytes sha3_512(ByteView message) const override;

    // The 1952-byte public key of a 32-byte seed (independent of the provider's own seed).
    Bytes publicKeyFromSeed(ByteView seed) const;
    // The 32-character wallet id of a public key.
    std::string deriveWalletId(ByteView publicKey) const;

private:
    std::optional<Bytes> seed_;
};

}  // namespace kelvo
