/*
 * Gives tests repeatable signatures and real hashes without key material. Signing and verifying
 * both go through mockSignature, which in turn uses opensslDigest, the one place here that runs an
 * OpenSSL digest.
 */
#include "mock_crypto_provider.h"

#include "sdk/kelvo_error.h"

namespace kelvo {

Bytes opensslDigest(const EVP_MD* type, ByteView message) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) throw KelvoError(KelvoError::Kind::crypto, "OpenSSL digest context allocation failed");
    Bytes result(static_cast<std::size_t>(EVP_MD_get_size(type)), 0);
    // An empty view may carry a null pointer, so a real address is passed along with length 0.
    static const std::uint8_t kEmpty[1] = {0};
    unsigned int length = 0;
    // The chain stops at the first failing step; the context is freed below on either outcome,
    // before the throw.
    const bool ok = EVP_DigestInit_ex(context, type, nullptr) == 1 &&
                    EVP_DigestUpdate(context, message.empty() ? kEmpty : message.data(), message.size()) == 1 &&
                    EVP_DigestFinal_ex(context, result.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw KelvoError(KelvoError::Kind::crypto, "OpenSSL digest failed");
    result.resize(length);
    return result;
}

Bytes mockSignature(ByteView message) {
    Bytes signature{'M', 'O', 'C', 'K'};
    const Bytes digest = opensslDigest(EVP_sha3_256(), message);
    signature.insert(signature.end(), digest.begin(), digest.end());
    return signature;
}

Base64Url MockCryptoProvider::sign(ByteView message) const { return makeBase64Url(encodeBase64Url(mockSignature(message))); }

bool MockCryptoProvider::verify(ByteView message, const Base64Url& signature, ByteView publicKey) const {
    (void)publicKey;
    // The expected signature is built anew and compared with the decoded one, so a signature made
    // for another message gives false.
    return decodeBase64Url(signature.view()) == mockSignature(message);
}

Bytes MockCryptoProvider::sha3_256(ByteView message) const { return opensslDigest(EVP_sha3_256(), message); }

Bytes MockCryptoProvider::sha3_512(ByteView message) const { return opensslDigest(EVP_sha3_512(), message); }

}  // namespace kelvo
