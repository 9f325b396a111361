#pragma once
// A crypto provider for tests only: its "signature" is "MOCK" followed by the SHA3-256 of the
// message, its verify ignores the public key, and its hashes come from OpenSSL.
#include <openssl/evp.h>

#include "sdk/crypto_provider.h"

namespace kelvo {

// Digest of `message` with an OpenSSL message digest; kind crypto when OpenSSL fails.
Bytes opensslDigest(const EVP_MD* type, ByteView message);
// "MOCK" followed by the 32-byte SHA3-256 of the message.
Bytes mockSignature(ByteView message);

class MockCryptoProvider : public CryptoProvider {
public:
    Base64Url sign(ByteView message) const override;
    bool verify(ByteView message, const Base64Url& signature, ByteView publicKey) const override;
    Bytes sha3_256(ByteView message) const override;
    Bytes sha3_512(ByteView message) const override;
};

}  // namespace kelvo
