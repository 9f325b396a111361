/*
 * Checks the native ML-DSA-65 and SHA3 provider against published and fixed answers, and its mock
 * against the same hashes. A case read from a vector file is signed and verified, and its public
 * key is turned into a wallet id. A native provider built without a seed still hashes, verifies,
 * derives wallet ids and derives a public key from a seed passed to it; signing needs the seed
 * given at construction.
 */
#include "sdk/crypto_provider.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "mock_crypto_provider.h"
#include "expect_kelvo_error.h"
#include "support/wycheproof_vectors.h"

namespace kelvo {
namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The first deterministic, context-free signing case of the Wycheproof ML-DSA-65 seed file.
struct SignCase {
    // Seed and message are decoded for the calls, while key and signature stay as hex for
    // comparison with encodeHex, which writes lower case.
    Bytes seed;
    std::string publicKeyHex;
    Bytes message;
    std::string signatureHex;
};

// Takes the first match and sets the fields just before returning true, so a false result leaves
// the argument untouched. Seed and key belong to the group, message and signature to the test.
bool loadSignCase(SignCase& out) {
    const nlohmann::json vectors = kelvo_test::loadWycheproof("mldsa_65_sign_seed_test.json");
    for (const auto& group : vectors["testGroups"]) {
        for (const auto& test : group["tests"]) {
            // Cases with rnd or ctx depend on inputs that the sign call below does not pass.
            if (test["result"] != "valid" || test.contains("rnd") || test.contains("ctx") || !test.contains("msg")) continue;
            out.seed = decodeHex(group["privateSeed"].get<std::string>());
            out.publicKeyHex = group["publicKey"].get<std::string>();
            out.message = decodeHex(test["msg"].get<std::string>());
            out.signatureHex = test["sig"].get<std::string>();
            return true;
        }
    }
    return false;
}


TEST(NativePqCryptoProviderTest, SignsLikeThePublishedVector) {
    SignCase c;
    ASSERT_TRUE(loadSignCase(c)) << "no deterministic context-free case in mldsa_65_sign_seed_test.json";
    const NativePqCryptoProvider provider(c.seed);
    const Base64Url signature = provider.sign(c.message);
    EXPECT_EQ(signature.value(), encodeBase64Url(decodeHex(c.signatureHex)));
    EXPECT_EQ(encodeHex(decodeBase64Url(signature.view())), c.signatureHex);

    const Bytes publicKey = NativePqCryptoProvider().publicKeyFromSeed(c.seed);
    EXPECT_EQ(encodeHex(publicKey), c.publicKeyHex);
    const NativePqCryptoProvider verifier;
    EXPECT_TRUE(verifier.verify(c.message, signature, publicKey));
    EXPECT_FALSE(verifier.verify(bytesOf("another message"), signature, publicKey));
    // A signature of three bytes gives false, not an error; a public key of the wrong length
    // throws instead, as the Failures test shows.
    EXPECT_FALSE(verifier.verify(c.message, makeBase64Url("AAAA"), publicKey));  // decodes, wrong length

    // Wallet id of the published public key, computed independently (Python hashlib SHA3-256, base62).
    EXPECT_EQ(verifier.deriveWalletId(publicKey), "I93vR0O6USbYJ8puBn38epJmcxdgxIsO");
    // Three bytes are accepted too, so the id does not require the length of a real key; it has 32
    // characters both times.
    EXPECT_EQ(verifier.deriveWalletId(bytesOf("abc")), "NUiYoMwVTYahwG1cIIR2scA4NG7kydOK");
}

TEST(NativePqCryptoProviderTest, EmptyMessageAndDeterminism) {
    const Bytes seed(32, 0x07);
    const NativePqCryptoProvider provider(seed);
    const Base64Url first = provider.sign(Bytes{});
    // 3309 bytes are 1103 groups of three, so base64url needs 1103 * 4 = 4412 characters with no
    // remainder.
    EXPECT_EQ(first.value().size(), 4412u);
    EXPECT_EQ(decodeBase64Url(first.view()).size(), 3309u);
    EXPECT_EQ(provider.sign(Bytes{}).value(), first.value());
    const Bytes publicKey = provider.publicKeyFromSeed(seed);
    EXPECT_EQ(publicKey.size(), 1952u);
    EXPECT_TRUE(provider.verify(Bytes{}, first, publicKey));

    // The signing road of the service key: SHA3-256 of the text, then a signature of the digest.
    const Bytes digest = NativePqCryptoProvider().sha3_256(bytesOf("transfer"));
    EXPECT_TRUE(provider.verify(digest, provider.sign(digest), publicKey));
}

TEST(NativePqCryptoProviderTest, Failures) {
    const Bytes seed(32, 1);
    // Building a provider without a seed succeeds, and the lack shows when sign() is called, as a
    // crypto error. A seed of the wrong length fails earlier, in the constructor, as a validation
    // error.
    const NativePqCryptoProvider noSeed;
    const auto v = KelvoError::Kind::validation;
    expectKelvoError([&] { noSeed.sign(bytesOf("x")); }, KelvoError::Kind::crypto,
                     "NativePqCryptoProvider needs an ML-DSA-65 seed for signing");
    expectKelvoError([] { NativePqCryptoProvider p(Bytes(31, 1)); }, v, "ML-DSA-65 seed has invalid length");
    expectKelvoError([] { NativePqCryptoProvider p(Bytes(33, 1)); }, v, "ML-DSA-65 seed has invalid length");
    expectKelvoError([&] { noSeed.publicKeyFromSeed(Bytes(31, 1)); }, v, "ML-DSA-65 seed has invalid length");
    const Base64Url signature = NativePqCryptoProvider(seed).sign(bytesOf("x"));
    expectKelvoError([&] { noSeed.verify(bytesOf("x"), signature, Bytes(1951, 0)); }, v,
                     "ML-DSA-65 public key has invalid length");
    expectKelvoError([&] { noSeed.deriveWalletId(Bytes{}); }, KelvoError::Kind::crypto, "wallet_id derivation failed");
}

TEST(CryptoProviderTest, NativeAndMockHashesAgree) {
    const NativePqCryptoProvider native;
    const MockCryptoProvider mock;
    const CryptoProvider* providers[] = {&native, &mock};
    for (const CryptoProvider* provider : providers) {
        EXPECT_EQ(encodeHex(provider->sha3_256(Bytes{})),
                  "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
        EXPECT_EQ(encodeHex(provider->sha3_512(bytesOf("abc"))),
                  "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
    }
    // 100000 bytes span many hash blocks (136 bytes each for SHA3-256, 72 for SHA3-512) and end
    // inside one, which the short inputs above do not cover.
    const Bytes big(100000, 0x61);
    EXPECT_EQ(native.sha3_256(big), mock.sha3_256(big));
    EXPECT_EQ(native.sha3_512(big), mock.sha3_512(big));
}

TEST(MockCryptoProviderTest, SignatureIsTaggedDigestAndVerifyIgnoresTheKey) {
    const MockCryptoProvider mock;
    const Bytes message = bytesOf("hello");
    const Base64Url signature = mock.sign(message);
    // 4 tag bytes and 32 digest bytes make 36, or 12 groups of three and 48 characters.
    EXPECT_EQ(signature.value().size(), 48u);
    const Bytes raw = decodeBase64Url(signature.view());
    ASSERT_EQ(raw.size(), 36u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "MOCK");
    EXPECT_EQ(Bytes(raw.begin() + 4, raw.end()), mock.sha3_256(message));
    EXPECT_TRUE(mock.verify(message, signature, Bytes{}));
    EXPECT_TRUE(mock.verify(message, signature, Bytes(1952, 9)));
    EXPECT_FALSE(mock.verify(bytesOf("hellO"), signature, Bytes{}));
    // 35 bytes encode to 47 characters, still valid base64url, so the refusal comes from verify
    // and not from makeBase64Url.
    EXPECT_FALSE(mock.verify(message, makeBase64Url(encodeBase64Url(Bytes(raw.begin(), raw.end() - 1))), Bytes{}));
}

}  // namespace
}  // namespace kelvo
