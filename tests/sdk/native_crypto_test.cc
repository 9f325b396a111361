/*
 * Checks the native crypto functions, which work on raw pointers and lengths and report through an
 * integer: 0 for success, a negative code for refused input. Digests, wallet ids, keys and
 * signatures are compared with fixed or published answers, while the shared secrets of ML-KEM are
 * compared with each other. The caller provides the output buffers, so the tests size them before
 * the call, from the kNative constants or from literal sizes. Key operations depend on order: a
 * key pair first, then signing or encapsulation, then verification or decapsulation with the
 * matching half.
 */
#include "sdk/native_crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/codec.h"
#include "support/wycheproof_vectors.h"

namespace kelvo {
namespace {

TEST(NativeCryptoTest, HashesAgainstStandardValues) {
    std::array<std::uint8_t, 32> d256{};
    std::array<std::uint8_t, 64> d512{};
    // A null pointer with length 0 counts as the empty message here, and the digest is the
    // published SHA3-256 value for no input. The checked variant below refuses the same arguments.
    EXPECT_EQ(nativeSha3_256(nullptr, 0, d256.data()), 0);
    EXPECT_EQ(encodeHex(d256), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(nativeSha3_512(abc, 3, d512.data()), 0);
    EXPECT_EQ(encodeHex(d512),
              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
    std::array<std::uint8_t, 32> shake{};
    EXPECT_EQ(nativeShake256(nullptr, 0, shake.data(), shake.size()), 0);
    EXPECT_EQ(encodeHex(shake), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
    // d256 still holds the digest of the empty message, so the comparison with the "abc" digest
    // can pass only if this call writes its own result.
    EXPECT_EQ(nativeSha3_256Checked(abc, 3, d256.data()), 0);
    EXPECT_EQ(encodeHex(d256), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");

    // Result codes for null pointers and empty input.
    EXPECT_EQ(nativeSha3_256Checked(nullptr, 0, d256.data()), -1);
    // The pointer is good, so the refusal comes from the length alone. A caller whose data may be
    // empty needs the unchecked function.
    EXPECT_EQ(nativeSha3_256Checked(abc, 0, d256.data()), -1);
    EXPECT_EQ(nativeSha3_256(abc, 3, nullptr), -1);
    EXPECT_EQ(nativeSha3_256(nullptr, 3, d256.data()), -1);
    EXPECT_EQ(nativeSha3_512(abc, 3, nullptr), -1);
    EXPECT_EQ(nativeShake256(abc, 3, nullptr, 32), -1);
}

TEST(NativeCryptoTest, WalletIdDerivation) {
    std::array<char, 33> out{};
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The id is 32 characters plus a terminating NUL, hence 33 bytes. The function is given no
    // output size, so the caller must provide that much room.
    ASSERT_EQ(nativeDeriveWalletId(abc, 3, out.data()), 0);
    EXPECT_STREQ(out.data(), "NUiYoMwVTYahwG1cIIR2scA4NG7kydOK");
    EXPECT_EQ(out[32], '\0');

    // Filled with a visible character so that a refused call which still wrote a byte, even a
    // terminator, would show up in the comparison of all 33 positions.
    std::array<char, 33> untouched;
    untouched.fill('x');
    EXPECT_EQ(nativeDeriveWalletId(abc, 0, untouched.data()), -1);
    EXPECT_EQ(std::string(untouched.begin(), untouched.end()), std::string(33, 'x'));
    EXPECT_EQ(nativeDeriveWalletId(nullptr, 3, out.data()), -1);
    EXPECT_EQ(nativeDeriveWalletId(abc, 3, nullptr), -1);
}

TEST(NativeCryptoTest, ByteUtilities) {
    // One byte more than a 16-bit length can express. The output buffer is 3 header bytes plus
    // 65536, so it would hold even the oversized record.
    std::vector<std::uint8_t> big(65536, 0x5A);
    std::vector<std::uint8_t> out(65539, 0);
    std::size_t outlen = 0;
    // Largest value that fits, with a capacity that fits exactly: 1 tag byte + 2 length bytes +
    // 65535 = 65538.
    EXPECT_EQ(nativeEncodeTlv(9, big.data(), 65535, out.data(), 65538, &outlen), 0);
    EXPECT_EQ(outlen, 65538u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
    // The buffer has room for 3 + 65536 = 65539 bytes, so -2 must stand for the length limit and
    // not for lack of space.
    EXPECT_EQ(nativeEncodeTlv(9, big.data(), 65536, out.data(), out.size(), &outlen), -2);
    // Needs 3 + 3 = 6 bytes but is offered 5; lack of space has its own code, -3.
    EXPECT_EQ(nativeEncodeTlv(9, big.data(), 3, out.data(), 5, &outlen), -3);
    // A null value is refused even with length 0, unlike in nativeCopyBytes further down.
    EXPECT_EQ(nativeEncodeTlv(9, nullptr, 0, out.data(), 5, &outlen), -1);
    EXPECT_EQ(nativeEncodeTlv(9, big.data(), 1, nullptr, 5, &outlen), -1);
    EXPECT_EQ(nativeEncodeTlv(9, big.data(), 1, out.data(), 5, nullptr), -1);
    const std::uint8_t two[] = {0xAA, 0xBB};
    // Another exact fit, 3 + 2 = 5. The length bytes 00 02 pin down the big-endian order, which FF
    // FF above could not show.
    ASSERT_EQ(nativeEncodeTlv(7, two, 2, out.data(), 5, &outlen), 0);
    EXPECT_EQ(encodeHex(ByteView(out.data(), outlen)), "070002aabb");

    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    for (int i = 0; i < 32; ++i) {
        a[i] = static_cast<std::uint8_t>(i);
        b[i] = 0xFF;
    }
    // A 4-byte big-endian length, 00 00 00 20 for 32, followed by the key itself: 36 bytes in
    // total. The fifth byte is a[0] = 0 and the last one is a[31] = 31.
    std::array<std::uint8_t, 36> key{};
    ASSERT_EQ(nativeEncodeKey32(a.data(), key.data()), 0);
    EXPECT_EQ(encodeHex(ByteView(key.data(), 5)), "0000002000");
    EXPECT_EQ(key[35], 31);
    EXPECT_EQ(nativeEncodeKey32(nullptr, key.data()), -1);

    // The output is also the first input, so the function must cope with that overlap. XOR with FF
    // flips the bits: 0 becomes FF and 31 (1F) becomes E0.
    ASSERT_EQ(nativeXor32(a.data(), b.data(), a.data()), 0);  // in place
    EXPECT_EQ(a[0], 0xFF);
    EXPECT_EQ(a[31], 0xE0);
    EXPECT_EQ(nativeXor32(a.data(), nullptr, a.data()), -1);

    std::array<std::uint8_t, 32> copy{};
    ASSERT_EQ(nativeCopy32(b.data(), copy.data()), 0);
    EXPECT_EQ(copy, b);
    EXPECT_EQ(nativeCopy32(nullptr, copy.data()), -1);

    std::uint8_t dst[4] = {};
    // Copying nothing from null succeeds. outlen still holds 5 from the TLV record, so reading 0
    // afterwards proves that the function stored it.
    EXPECT_EQ(nativeCopyBytes(nullptr, 0, dst, 4, &outlen), 0);
    EXPECT_EQ(outlen, 0u);
    // Lack of space is -2 here but -3 in nativeEncodeTlv, so the codes have to be read per
    // function.
    EXPECT_EQ(nativeCopyBytes(two, 2, dst, 1, &outlen), -2);
    EXPECT_EQ(nativeCopyBytes(nullptr, 2, dst, 4, &outlen), -1);
    EXPECT_EQ(nativeCopyBytes(two, 2, nullptr, 4, &outlen), -1);
    EXPECT_EQ(nativeCopyBytes(two, 2, dst, 4, nullptr), -1);
    ASSERT_EQ(nativeCopyBytes(two, 2, dst, 4, &outlen), 0);
    EXPECT_EQ(outlen, 2u);
    EXPECT_EQ(dst[1], 0xBB);
}

// Deterministic pure ML-DSA-65 signatures with the empty context must equal the published ones.
TEST(NativeCryptoTest, MlDsaSignaturesMatchWycheproof) {
    const nlohmann::json vectors = kelvo_test::loadWycheproof("mldsa_65_sign_seed_test.json");
    std::vector<std::uint8_t> pk(kNativeMldsa65PublicKeyBytes);
    std::vector<std::uint8_t> sk(kNativeMldsa65SecretKeyBytes);
    std::vector<std::uint8_t> sig(kNativeMldsa65SignatureBytes);
    int checked = 0;
    for (const auto& group : vectors["testGroups"]) {
        const std::string seedHex = group.value("privateSeed", "");
        // Skips groups without a seed of the expected size. The key pair function takes a bare
        // pointer and could not notice a short seed.
        if (seedHex.size() != 2 * kNativeMldsa65SeedBytes) continue;
        const Bytes seed = decodeHex(seedHex);
        ASSERT_EQ(nativeMldsa65KeypairFromSeed(seed.data(), pk.data(), sk.data()), 0);
        // Fatal on purpose: with a wrong key pair the signature comparisons that follow would fail
        // too and bury the cause.
        ASSERT_EQ(encodeHex(pk), group["publicKey"].get<std::string>());
        for (const auto& test : group["tests"]) {
            // Keeps the vectors this interface can reproduce. Those with "rnd" use randomised
            // signing, and nativeMldsa65Sign has no parameter for randomness or for a context.
            if (test["result"] != "valid" || !test.contains("msg") || test.contains("rnd")) continue;
            if (test.contains("ctx") && !test["ctx"].get<std::string>().empty()) continue;
            const std::string msgHex = test["msg"].get<std::string>();
            const Bytes msg = msgHex.empty() ? Bytes{} : decodeHex(msgHex);
            // An empty message is passed as null with length 0, so signing and verifying must both
            // accept that pair.
            const std::uint8_t* msgData = msg.empty() ? nullptr : msg.data();
            std::size_t siglen = 0;
            ASSERT_EQ(nativeMldsa65Sign(msgData, msg.size(), sk.data(), sig.data(), &siglen), 0) << test["tcId"];
            ASSERT_EQ(siglen, kNativeMldsa65SignatureBytes);
            EXPECT_EQ(encodeHex(sig), test["sig"].get<std::string>()) << "tcId " << test["tcId"];
            EXPECT_EQ(nativeMldsa65Verify(msgData, msg.size(), sig.data(), siglen, pk.data()), 0);
            ++checked;
        }
    }
    // Guards against a vector file whose entries are all filtered out by the conditions above,
    // which would otherwise pass without comparing anything.
    EXPECT_GT(checked, 10);
}

TEST(NativeCryptoTest, MlDsaResultCodes) {
    std::vector<std::uint8_t> seed(32, 0x2a);
    std::vector<std::uint8_t> pk(kNativeMldsa65PublicKeyBytes);
    std::vector<std::uint8_t> sk(kNativeMldsa65SecretKeyBytes);
    std::vector<std::uint8_t> sig1(kNativeMldsa65SignatureBytes);
    std::vector<std::uint8_t> sig2(kNativeMldsa65SignatureBytes);
    ASSERT_EQ(nativeMldsa65KeypairFromSeed(seed.data(), pk.data(), sk.data()), 0);
    const std::uint8_t msg[] = {'h', 'i'};
    std::size_t len1 = 0;
    std::size_t len2 = 0;
    ASSERT_EQ(nativeMldsa65Sign(msg, 2, sk.data(), sig1.data(), &len1), 0);
    // Same key and message again: equal signatures show that signing is deterministic.
    ASSERT_EQ(nativeMldsa65Sign(msg, 2, sk.data(), sig2.data(), &len2), 0);
    EXPECT_EQ(sig1, sig2);
    EXPECT_EQ(nativeMldsa65Verify(msg, 2, sig1.data(), len1, pk.data()), 0);
    // An ML-DSA-65 signature has 3309 bytes, so this length is one short. A failed verification
    // gives the same -1 as a null argument; the code does not tell them apart.
    EXPECT_EQ(nativeMldsa65Verify(msg, 2, sig1.data(), 3308, pk.data()), -1);
    // Length 1 presents only "h" under a signature made for "hi".
    EXPECT_EQ(nativeMldsa65Verify(msg, 1, sig1.data(), len1, pk.data()), -1);
    EXPECT_EQ(nativeMldsa65Verify(msg, 2, nullptr, len1, pk.data()), -1);
    EXPECT_EQ(nativeMldsa65Verify(msg, 2, sig1.data(), len1, nullptr), -1);
    EXPECT_EQ(nativeMldsa65Sign(msg, 2, nullptr, sig1.data(), &len1), -1);
    EXPECT_EQ(nativeMldsa65Sign(msg, 2, sk.data(), nullptr, &len1), -1);
    EXPECT_EQ(nativeMldsa65Sign(msg, 2, sk.data(), sig1.data(), nullptr), -1);
    EXPECT_EQ(nativeMldsa65KeypairFromSeed(nullptr, pk.data(), sk.data()), -1);
    EXPECT_EQ(nativeMldsa65KeypairFromSeed(seed.data(), nullptr, sk.data()), -1);
    EXPECT_EQ(nativeMldsa65KeypairFromSeed(seed.data(), pk.data(), nullptr), -1);
}

TEST(NativeCryptoTest, MlKemKeyPairMatchesWycheproofAndRoundTrips) {
    const nlohmann::json vectors = kelvo_test::loadWycheproof("mlkem_768_keygen_seed_test.json");
    const auto& test = vectors["testGroups"][0]["tests"][0];
    const Bytes coins = decodeHex(test["seed"].get<std::string>());
    // Checked before use because the key pair function receives a pointer without a length.
    ASSERT_EQ(coins.size(), kNativeMlkem768KeypairCoinsBytes);
    std::vector<std::uint8_t> pk(kNativeMlkem768PublicKeyBytes);
    std::vector<std::uint8_t> sk(kNativeMlkem768SecretKeyBytes);
    ASSERT_EQ(nativeMlkem768Keypair(coins.data(), pk.data(), sk.data()), 0);
    EXPECT_EQ(encodeHex(pk), test["ek"].get<std::string>());
    EXPECT_EQ(encodeHex(sk), test["dk"].get<std::string>());

    std::vector<std::uint8_t> ct(kNativeMlkem768CiphertextBytes);
    std::array<std::uint8_t, 32> m{};
    // Encapsulation takes its random message from the caller, so a fixed fill makes the run
    // repeatable.
    m.fill(0x42);
    std::array<std::uint8_t, 32> ss1{};
    std::array<std::uint8_t, 32> ss2{};
    ASSERT_EQ(nativeMlkem768Encaps(pk.data(), m.data(), ct.data(), ss1.data()), 0);
    ASSERT_EQ(nativeMlkem768Decaps(ct.data(), sk.data(), ss2.data()), 0);
    // This comparison is the real proof. ML-KEM answers a mismatched ciphertext with a different
    // secret instead of an error, so a result of 0 from decapsulation would not be enough.
    EXPECT_EQ(ss1, ss2);
    EXPECT_EQ(nativeMlkem768Keypair(nullptr, pk.data(), sk.data()), -1);
    EXPECT_EQ(nativeMlkem768Encaps(pk.data(), nullptr, ct.data(), ss1.data()), -1);
    EXPECT_EQ(nativeMlkem768Decaps(ct.data(), sk.data(), nullptr), -1);
}

}  // namespace
}  // namespace kelvo
