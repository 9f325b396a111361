// ML-DSA-65 key generation, signing and verification against the Wycheproof vectors and
// the accumulated known-answer test, plus the interface's failure behaviour.
#include "pq/mldsa.h"

#include <cstring>

#include <gtest/gtest.h>

#include "pq/mldsa_fips202.h"
#include "pq/test_vectors.h"

namespace kelvo_monitoring {
namespace {

using kelvo_pq_test::Bytes;
using kelvo_pq_test::fromHex;
using kelvo_pq_test::hexField;
using kelvo_pq_test::toHex;

// Drives key generation, signing, verification and opening end to end, first over the Wycheproof
// vectors and then over keys made from fixed seeds. keyFromSeed() and signPure() supply keys and
// signatures; rnd is fixed there, so equal inputs give equal signatures. Several tests rebuild tr,
// the prefix or the message representative with SHAKE256 themselves, so a result is checked by a
// second path. Where a failure must clear its outputs, these are first filled with junk so that
// the zeroing can be seen.
constexpr uint8_t kZeroRnd[32] = {};
// Domain byte 0 and context length 0: the prefix of an empty context, so signatures from
// signPure() verify with a null context of length 0.
constexpr uint8_t kPurePrefix[2] = {0, 0};

struct KeyPair {
  Bytes pk = Bytes(kMldsaPublicKeyBytes);
  Bytes sk = Bytes(kMldsaSecretKeyBytes);
};

KeyPair keyFromSeed(uint8_t fill) {
  uint8_t seed[32];
  std::memset(seed, fill, sizeof seed);
  KeyPair kp;
  // The ASSERT macros of gtest need a function returning void, so the two helpers here use EXPECT
  // and carry on after a failure.
  EXPECT_EQ(mldsaKeypairInternal(kp.pk.data(), kp.sk.data(), seed), 0);
  return kp;
}

Bytes signPure(const KeyPair& kp, const Bytes& msg) {
  Bytes sig(kMldsaSignatureBytes);
  size_t siglen = 0;
  // The last argument 0 selects a prefixed message; the value 1, used with the vectors below,
  // passes a ready mu instead.
  EXPECT_EQ(mldsaSignInternal(sig.data(), &siglen, msg.data(), msg.size(), kPurePrefix, 2,
                              kZeroRnd, kp.sk.data(), 0),
            0);
  EXPECT_EQ(siglen, kMldsaSignatureBytes);
  return sig;
}

TEST(MldsaTest, WycheproofSignFromSeed) {
  const nlohmann::json doc = kelvo_test::loadWycheproof("mldsa_65_sign_seed_test.json");
  size_t count = 0;
  for (const auto& group : doc["testGroups"]) {
    Bytes seed = hexField(group, "privateSeed");
    Bytes expectedPk = hexField(group, "publicKey");
    KeyPair kp;
    // mldsaKeypairInternal receives only a pointer to the seed, so its length must be checked
    // here. With another length kp is left unfilled, and no test in the group uses it.
    bool seedUsable = seed.size() == kMldsaSeedBytes;
    if (seedUsable) {
      ASSERT_EQ(mldsaKeypairInternal(kp.pk.data(), kp.sk.data(), seed.data()), 0);
      EXPECT_EQ(kp.pk, expectedPk);
      Bytes pk2(kMldsaPublicKeyBytes);
      EXPECT_EQ(mldsaPublicKeyFromSecretKey(pk2.data(), kp.sk.data()), 0);
      EXPECT_EQ(pk2, kp.pk);
    }
    for (const auto& test : group["tests"]) {
      // Counted before any skip, so the total checked at the end covers the unusable groups too.
      ++count;
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      bool valid = test["result"] == "valid";
      if (!seedUsable) {
        // The interface only takes 32-byte seeds: such a key cannot be built at all.
        EXPECT_FALSE(valid);
        continue;
      }
      Bytes msg = hexField(test, "msg");
      Bytes ctx = hexField(test, "ctx");
      Bytes mu = hexField(test, "mu");
      Bytes rnd = test.contains("rnd") ? hexField(test, "rnd") : Bytes(32, 0);
      Bytes expectedSig = hexField(test, "sig");
      bool hasMsg = test.contains("msg");

      uint8_t prefix[kMldsaMaxPrefixBytes];
      // A context above 255 bytes gives length 0; no signature can then be made and rc is set to
      // -1 below.
      size_t prefixlen = mldsaPrepareDomainPrefix(prefix, nullptr, 0, ctx.data(), ctx.size(), 0);
      if (hasMsg && !mu.empty() && prefixlen != 0) {
        // The message representative, computed independently of the signer.
        uint8_t tr[64];
        mldsaShake256(tr, sizeof tr, kp.pk.data(), kp.pk.size());
        Bytes input(tr, tr + 64);
        input.insert(input.end(), prefix, prefix + prefixlen);
        input.insert(input.end(), msg.begin(), msg.end());
        Bytes ours(64);
        mldsaShake256(ours.data(), 64, input.data(), input.size());
        EXPECT_EQ(ours, mu);
      }

      Bytes sig(kMldsaSignatureBytes, 0xAA);
      size_t siglen = 99;
      int rc;
      if (!hasMsg) {
        rc = mldsaSignInternal(sig.data(), &siglen, mu.data(), mu.size(), nullptr, 0, rnd.data(),
                               kp.sk.data(), 1);
      } else if (prefixlen == 0) {
        rc = -1;  // no prefix for this context: nothing can be signed
      } else {
        rc = mldsaSignInternal(sig.data(), &siglen, msg.data(), msg.size(), prefix, prefixlen,
                               rnd.data(), kp.sk.data(), 0);
      }
      if (!valid) {
        EXPECT_NE(rc, 0);
        continue;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(siglen, kMldsaSignatureBytes);
      EXPECT_EQ(toHex(sig.data(), sig.size()), toHex(expectedSig.data(), expectedSig.size()));
      if (hasMsg) {
        EXPECT_EQ(mldsaVerify(sig.data(), siglen, msg.data(), msg.size(), ctx.data(), ctx.size(),
                              kp.pk.data()),
                  0);
      }
      if (!mu.empty()) {
        EXPECT_EQ(mldsaVerifyExtMu(sig.data(), siglen, mu.data(), kp.pk.data()), 0);
      }
    }
  }
  EXPECT_EQ(count, doc["numberOfTests"].get<size_t>());
}

TEST(MldsaTest, WycheproofVerify) {
  const nlohmann::json doc = kelvo_test::loadWycheproof("mldsa_65_verify_test.json");
  size_t count = 0;
  for (const auto& group : doc["testGroups"]) {
    Bytes pk = hexField(group, "publicKey");
    for (const auto& test : group["tests"]) {
      ++count;
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      bool valid = test["result"] == "valid";
      // valid is a plain yes or no, so a third kind of result would be silently counted as a
      // rejection.
      ASSERT_NE(test["result"], "acceptable");
      if (pk.size() != kMldsaPublicKeyBytes) {
        // Only 1952-byte keys can be passed to the verifier.
        EXPECT_FALSE(valid);
        continue;
      }
      Bytes msg = hexField(test, "msg");
      Bytes ctx = hexField(test, "ctx");
      Bytes sig = hexField(test, "sig");
      // The signature's own length goes in, so a vector with a short or long signature reaches the
      // verifier's length check. The key has no length argument and was filtered above.
      int rc = mldsaVerify(sig.data(), sig.size(), msg.data(), msg.size(), ctx.data(), ctx.size(),
                           pk.data());
      EXPECT_EQ(rc, valid ? 0 : -1);
    }
  }
  EXPECT_EQ(count, doc["numberOfTests"].get<size_t>());
}

TEST(MldsaTest, DeterministicKeysAndSignatures) {
  KeyPair a = keyFromSeed(7);
  KeyPair b = keyFromSeed(7);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_EQ(a.sk, b.sk);
  Bytes msg = {'a', 'b', 'c'};
  EXPECT_EQ(signPure(a, msg), signPure(a, msg));
  // The secret key carries rho and tr = SHAKE256(pk).
  EXPECT_TRUE(std::equal(a.pk.begin(), a.pk.begin() + 32, a.sk.begin()));
  uint8_t tr[64];
  mldsaShake256(tr, 64, a.pk.data(), a.pk.size());
  // tr starts at 64, behind rho and another 32 bytes, and fills 64 bytes up to s1 at 128.
  EXPECT_TRUE(std::equal(tr, tr + 64, a.sk.begin() + 64));
}

TEST(MldsaTest, VerifyRejectsWrongLengthsAndContexts) {
  KeyPair kp = keyFromSeed(1);
  Bytes msg = {1, 2, 3};
  Bytes ctx(255, 0x5C);
  uint8_t prefix[kMldsaMaxPrefixBytes];
  size_t prefixlen = mldsaPrepareDomainPrefix(prefix, nullptr, 0, ctx.data(), ctx.size(), 0);
  ASSERT_EQ(prefixlen, 257u);
  // One spare byte keeps the call with length 3310 below inside the buffer; a real signature has
  // 3309 bytes.
  Bytes sig(kMldsaSignatureBytes + 1);
  size_t siglen = 0;
  ASSERT_EQ(mldsaSignInternal(sig.data(), &siglen, msg.data(), msg.size(), prefix, prefixlen,
                              kZeroRnd, kp.sk.data(), 0),
            0);
  EXPECT_EQ(mldsaVerify(sig.data(), siglen, msg.data(), msg.size(), ctx.data(), 255, kp.pk.data()), 0);
  EXPECT_EQ(mldsaVerify(sig.data(), siglen, msg.data(), msg.size(), ctx.data(), 254, kp.pk.data()), -1);
  EXPECT_EQ(mldsaVerify(sig.data(), 3308, msg.data(), msg.size(), ctx.data(), 255, kp.pk.data()), -1);
  EXPECT_EQ(mldsaVerify(sig.data(), 3310, msg.data(), msg.size(), ctx.data(), 255, kp.pk.data()), -1);
  // The prefix stores the context length in one byte, so 256 cannot be expressed.
  Bytes longCtx(256, 0x5C);
  EXPECT_EQ(mldsaVerify(sig.data(), siglen, msg.data(), msg.size(), longCtx.data(), 256,
                        kp.pk.data()),
            -1);
  Bytes other = {1, 2, 4};
  EXPECT_EQ(mldsaVerify(sig.data(), siglen, other.data(), other.size(), ctx.data(), 255,
                        kp.pk.data()),
            -1);
}

TEST(MldsaTest, ExternalMuAcceptsExactlyTheEmptyContextSignatures) {
  KeyPair kp = keyFromSeed(2);
  Bytes msg = {'h', 'i'};
  Bytes sig = signPure(kp, msg);
  uint8_t tr[64];
  mldsaShake256(tr, 64, kp.pk.data(), kp.pk.size());
  Bytes input(tr, tr + 64);
  // These are the two bytes of kPurePrefix, which tie mu to the empty context.
  input.push_back(0);
  input.push_back(0);
  input.insert(input.end(), msg.begin(), msg.end());
  uint8_t mu[64];
  mldsaShake256(mu, 64, input.data(), input.size());
  EXPECT_EQ(mldsaVerifyExtMu(sig.data(), sig.size(), mu, kp.pk.data()), 0);
  // Byte 100 lies in z, which spans 48 to 3247, so the hint field still parses but the signature
  // no longer verifies.
  sig[100] ^= 1;
  EXPECT_EQ(mldsaVerifyExtMu(sig.data(), sig.size(), mu, kp.pk.data()), -1);
  EXPECT_EQ(mldsaVerify(sig.data(), sig.size(), msg.data(), msg.size(), nullptr, 0, kp.pk.data()), -1);
}

TEST(MldsaTest, DomainPrefixes) {
  uint8_t prefix[kMldsaMaxPrefixBytes];
  uint8_t digest[64];
  std::memset(digest, 0x11, sizeof digest);
  uint8_t ctx[3] = {9, 8, 7};
  // Pure: 00, ctxlen, ctx.
  ASSERT_EQ(mldsaPrepareDomainPrefix(prefix, nullptr, 0, ctx, 3, 0), 5u);
  EXPECT_EQ(toHex(prefix, 5), "0003090807");
  // SHA-256 (hash id 2): 01, ctxlen, ctx, OID 2.16.840.1.101.3.4.2.1, digest.
  ASSERT_EQ(mldsaPrepareDomainPrefix(prefix, digest, 32, ctx, 3, 2), 3u + 32 + 13);
  // The prefix has 2 + 3 + 11 + 32 = 48 bytes in all: the encoded OID takes 11 bytes from offset
  // 5, so the digest begins at 16.
  EXPECT_EQ(toHex(prefix, 16), "010309080706096086480165030402" "01");
  EXPECT_EQ(prefix[16], 0x11);
  // SHAKE256 (hash id 12) with the longest context fills all 332 bytes.
  uint8_t longCtx[255] = {};
  EXPECT_EQ(mldsaPrepareDomainPrefix(prefix, digest, 64, longCtx, 255, 12), 332u);
  // This is the last OID byte, 12 for SHAKE256. Hash ids and OID bytes are separate numberings:
  // the OID for id 2 above ended in 1.
  EXPECT_EQ(prefix[2 + 255 + 10], 12);
  struct Case {
    const uint8_t* digest;
    size_t digestlen;
    size_t ctxlen;
    int hashId;
  } failures[] = {
      {digest, 32, 3, 4},      // SHA-512 needs 64 bytes
      {digest, 32, 3, 13},     // unknown hash id
      {nullptr, 32, 3, 2},     // missing digest
      {nullptr, 0, 256, 0},    // context too long
      {digest, 32, 256, 2},
  };
  for (const Case& c : failures) {
    // 0 can only mean failure, since the shortest prefix already has two bytes.
    EXPECT_EQ(mldsaPrepareDomainPrefix(prefix, c.digest, c.digestlen, longCtx, c.ctxlen, c.hashId), 0u)
        << c.hashId;
  }
}

TEST(MldsaTest, PreHashSignAndVerify) {
  KeyPair kp = keyFromSeed(3);
  Bytes msg = {'p', 'h'};
  uint8_t ctx[2] = {1, 2};
  Bytes sig(kMldsaSignatureBytes);
  size_t siglen = 0;
  ASSERT_EQ(mldsaSignPreHashShake256(sig.data(), &siglen, msg.data(), msg.size(), ctx, 2,
                                     kZeroRnd, kp.sk.data()),
            0);
  EXPECT_EQ(mldsaVerifyPreHashShake256(sig.data(), siglen, msg.data(), msg.size(), ctx, 2,
                                       kp.pk.data()),
            0);
  // HashML-DSA signs M' = 01 || ctxlen || ctx || OID || SHAKE256(msg, 64) as the message.
  uint8_t digest[64];
  mldsaShake256(digest, 64, msg.data(), msg.size());
  uint8_t prefix[kMldsaMaxPrefixBytes];
  size_t prefixlen = mldsaPrepareDomainPrefix(prefix, digest, 64, ctx, 2, 12);
  // The whole of M' goes in as the message with no prefix. Prefix and message are hashed one after
  // the other, so where they are split does not change mu.
  EXPECT_EQ(mldsaVerifyInternal(sig.data(), siglen, prefix, prefixlen, nullptr, 0, kp.pk.data(), 0), 0);
  // Pure verification begins its prefix with 0 instead of 1, so a pre-hash signature cannot pass
  // as a pure one.
  EXPECT_EQ(mldsaVerify(sig.data(), siglen, msg.data(), msg.size(), ctx, 2, kp.pk.data()), -1);
  EXPECT_EQ(mldsaVerifyPreHashInternal(sig.data(), siglen, digest, 64, ctx, 2, kp.pk.data(), 10), -1);

  // A prefix that cannot be built leaves a zeroed signature and length 0, and fails the
  // verification of a good signature.
  Bytes good = sig;
  Bytes longCtx(256, 0x5C);
  struct Case {
    const char* what;
    int hashId;
    size_t digestlen;
    size_t ctxlen;
  } cases[] = {
      {"SHA-512 with a 32-byte digest", 4, 32, 2},
      {"unknown hash id", 13, 64, 2},
      {"context of 256 bytes", 12, 64, 256},
  };
  for (const Case& c : cases) {
    const uint8_t* context = c.ctxlen > 2 ? longCtx.data() : ctx;
    std::memset(sig.data(), 0xEE, sig.size());
    siglen = 77;
    EXPECT_EQ(mldsaSignPreHashInternal(sig.data(), &siglen, digest, c.digestlen, context,
                                       c.ctxlen, kZeroRnd, kp.sk.data(), c.hashId),
              -1)
        << c.what;
    EXPECT_EQ(siglen, 0u) << c.what;
    EXPECT_EQ(sig, Bytes(kMldsaSignatureBytes, 0)) << c.what;
    // good was verified above under its own prefix, so the rejection here comes from the prefix
    // that cannot be built.
    EXPECT_EQ(mldsaVerifyPreHashInternal(good.data(), good.size(), digest, c.digestlen, context,
                                         c.ctxlen, kp.pk.data(), c.hashId),
              -1)
        << c.what;
  }
  std::memset(sig.data(), 0xEE, sig.size());
  siglen = 77;
  EXPECT_EQ(mldsaSignPreHashShake256(sig.data(), &siglen, msg.data(), msg.size(), longCtx.data(),
                                     256, kZeroRnd, kp.sk.data()),
            -1);
  EXPECT_EQ(siglen, 0u);
  EXPECT_EQ(sig, Bytes(kMldsaSignatureBytes, 0));
  EXPECT_EQ(mldsaVerifyPreHashShake256(good.data(), good.size(), msg.data(), msg.size(),
                                       longCtx.data(), 256, kp.pk.data()),
            -1);
  // A null digest with a pre-hash id signs nothing either.
  siglen = 77;
  // sig is still all zero from the call above, so only the return value and the length say
  // something here.
  EXPECT_EQ(mldsaSignPreHashInternal(sig.data(), &siglen, nullptr, 64, ctx, 2, kZeroRnd,
                                     kp.sk.data(), 12),
            -1);
  EXPECT_EQ(siglen, 0u);
}

TEST(MldsaTest, OpenSignedMessages) {
  KeyPair kp = keyFromSeed(4);
  for (size_t msglen : {0, 1, 50}) {
    Bytes msg(msglen, 0x42);
    Bytes sm = signPure(kp, msg);
    sm.insert(sm.end(), msg.begin(), msg.end());
    // The buffer is as long as the whole signed message, because a failed open clears sm.size()
    // bytes and not just the message part.
    Bytes out(sm.size(), 0xCC);
    size_t outlen = 12345;
    ASSERT_EQ(mldsaOpen(out.data(), &outlen, sm.data(), sm.size(), nullptr, 0, kp.pk.data()), 0);
    EXPECT_EQ(outlen, msglen);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), out.begin()));

    // With an empty message the last byte belongs to the signature's hint counts, otherwise to the
    // message; either change must be caught.
    sm.back() ^= 1;
    outlen = 12345;
    EXPECT_EQ(mldsaOpen(out.data(), &outlen, sm.data(), sm.size(), nullptr, 0, kp.pk.data()), -1);
    EXPECT_EQ(outlen, 0u);
    EXPECT_EQ(out, Bytes(sm.size(), 0));
  }
  Bytes shortSm(3308, 0);
  Bytes out(3308, 0xCC);
  size_t outlen = 5;
  EXPECT_EQ(mldsaOpen(out.data(), &outlen, shortSm.data(), shortSm.size(), nullptr, 0, kp.pk.data()), -1);
  EXPECT_EQ(outlen, 0u);
  EXPECT_EQ(out, Bytes(3308, 0));
}

TEST(MldsaTest, PublicKeyFromSecretKeyDetectsInconsistentKeys) {
  KeyPair kp = keyFromSeed(5);
  Bytes pk(kMldsaPublicKeyBytes, 0xEE);
  ASSERT_EQ(mldsaPublicKeyFromSecretKey(pk.data(), kp.sk.data()), 0);
  EXPECT_EQ(pk, kp.pk);
  // tr at 64, t0 at 1536, and an s1 coefficient out of range (nibble 15 = -11) at 128.
  for (size_t offset : {64, 127, 1536, 4031}) {
    Bytes sk = kp.sk;
    sk[offset] ^= 0x01;
    std::memset(pk.data(), 0xEE, pk.size());
    EXPECT_EQ(mldsaPublicKeyFromSecretKey(pk.data(), sk.data()), -1) << offset;
    EXPECT_EQ(pk, Bytes(kMldsaPublicKeyBytes, 0)) << offset;
  }
}

// Rewrites t0 and tr of sk (and returns the public key) so that they match its s1 and s2,
// built from the polynomial layer alone.
Bytes makeConsistent(Bytes& sk) {
  mldsaPolyvecL s1;
  mldsaPolyvecK s2, t, t1, t0;
  // s1 has five and s2 six polynomials of 128 bytes, which gives the offsets 128 + 640 = 768 for
  // s2 and 768 + 768 = 1536 for t0.
  for (int i = 0; i < kMldsaL; ++i) mldsaPolyEtaUnpack(&s1.vec[i], sk.data() + 128 + 128 * i);
  for (int i = 0; i < kMldsaK; ++i) mldsaPolyEtaUnpack(&s2.vec[i], sk.data() + 768 + 128 * i);
  mldsaPolyMatrix a;
  // The matrix is expanded from rho, the first 32 bytes of sk, directly in the NTT domain, so only
  // s1 is transformed.
  mldsaExpandMatrix(&a, sk.data());
  mldsaPolyvecLNtt(&s1);
  mldsaMatrixPointwiseMontgomery(&t, &a, &s1);
  // Each entry is a sum of five products; reducing first keeps the values in range for the inverse
  // transform, which also removes the Montgomery factor so that s2 can be added plainly.
  mldsaPolyvecKReduce(&t);
  mldsaPolyvecKInvNttToMont(&t);
  mldsaPolyvecKAdd(&t, &s2);
  // Power2Round works on values in [0, q), so reduction and the conditional addition of q come
  // before the split.
  mldsaPolyvecKReduce(&t);
  mldsaPolyvecKCaddq(&t);
  for (int i = 0; i < kMldsaK; ++i) {
    mldsaPolyPower2Round(&t1.vec[i], &t0.vec[i], &t.vec[i]);
    mldsaPolyT0Pack(sk.data() + 1536 + 416 * i, &t0.vec[i]);
  }
  Bytes pk(kMldsaPublicKeyBytes);
  mldsaPackPublicKey(pk.data(), sk.data(), &t1);
  // Done last, since tr hashes the finished public key.
  mldsaShake256(sk.data() + 64, 64, pk.data(), pk.size());
  return pk;
}

TEST(MldsaTest, PublicKeyFromSecretKeyChecksTheSecretCoefficientRange) {
  KeyPair kp = keyFromSeed(6);
  Bytes sk = kp.sk;
  // An untouched key must come back unchanged, which proves the helper before it is used on
  // altered keys.
  ASSERT_EQ(makeConsistent(sk), kp.pk);
  ASSERT_EQ(sk, kp.sk);
  // The low nibble of byte 128 is s1[0][0] and of byte 768 s2[0][0], stored as 4 - value;
  // t0 and tr are made to match, so only the range of the coefficient is wrong.
  struct Case {
    size_t offset;
    // Nibble 8 decodes to 4 - 8 = -4, the last allowed value; 9 gives -5 and 15 gives -11. Nibble
    // 0 is the other limit, +4.
    uint8_t nibble;
    int expected;
  } cases[] = {{128, 8, 0}, {128, 9, -1}, {128, 15, -1}, {768, 0, 0}, {768, 8, 0}, {768, 9, -1}};
  for (const Case& c : cases) {
    sk = kp.sk;
    // The high nibble holds the neighbouring coefficient and is kept.
    sk[c.offset] = static_cast<uint8_t>((sk[c.offset] & 0xF0) | c.nibble);
    Bytes expectedPk = makeConsistent(sk);
    Bytes pk(kMldsaPublicKeyBytes, 0xEE);
    EXPECT_EQ(mldsaPublicKeyFromSecretKey(pk.data(), sk.data()), c.expected)
        << c.offset << " " << int{c.nibble};
    EXPECT_EQ(pk, c.expected == 0 ? expectedPk : Bytes(kMldsaPublicKeyBytes, 0))
        << c.offset << " " << int{c.nibble};
  }
}

}  // namespace
}  // namespace kelvo_monitoring
