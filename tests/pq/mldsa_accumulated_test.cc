// ML-DSA-65 accumulated known-answer tests: many keys and deterministic signatures, all
// hashed together and compared with the published result.
#include "pq/mldsa.h"

#include <gtest/gtest.h>

#include "pq/test_vectors.h"

namespace kelvo_monitoring {
namespace {

using kelvo_pq_test::Bytes;
using kelvo_pq_test::toHex;

constexpr uint8_t kZeroRnd[32] = {};
constexpr uint8_t kPurePrefix[2] = {0, 0};

// Accumulated test: N key pairs from a SHAKE-128 seed stream; every public key and
// deterministic signature of the empty message goes into a second SHAKE-128.
std::string accumulated(size_t iterations) {
  kelvo_pq_test::Shake128Stream seeds(32 * iterations);
  kelvo_pq_test::OpensslShake128 acc;
  Bytes pk(kMldsaPublicKeyBytes), sk(kMldsaSecretKeyBytes), sig(kMldsaSignatureBytes);
  for (size_t i = 0; i < iterations; ++i) {
    EXPECT_EQ(mldsaKeypairInternal(pk.data(), sk.data(), seeds.next(32)), 0);
    acc.absorb(pk.data(), pk.size());
    size_t siglen = 0;
    EXPECT_EQ(mldsaSignInternal(sig.data(), &siglen, nullptr, 0, kPurePrefix, 2, kZeroRnd,
                                sk.data(), 0),
              0);
    acc.absorb(sig.data(), sig.size());
    EXPECT_EQ(mldsaVerify(sig.data(), siglen, nullptr, 0, nullptr, 0, pk.data()), 0);
  }
  Bytes out = acc.finish(32);
  return toHex(out.data(), out.size());
}

TEST(MldsaAccumulatedTest, Accumulated100) {
  EXPECT_EQ(accumulated(100), "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

// The long form (about 30 s in the sanitizer build).
TEST(MldsaAccumulatedTest, Accumulated10000) {
  EXPECT_EQ(accumulated(10000), "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

}  // namespace
}  // namespace kelvo_monitoring
