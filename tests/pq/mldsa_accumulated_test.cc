// ML-DSA-65 accumulated known-answer tests: many keys and deterministic signatures, all
// hashed together and compared with the published result.
#include "pq/mldsa.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pq/test_vectors.h"

namespace kelvo_monitoring {
namespace {

using kelvo_pq_test::Bytes;
using kelvo_pq_test::toHex;

constexpr uint8_t kZeroRnd[32] = {};
constexpr uint8_t kPurePrefix[2] = {0, 0};

struct Iteration {
  Bytes pk = Bytes(kMldsaPublicKeyBytes);
  Bytes sk = Bytes(kMldsaSecretKeyBytes);
  Bytes sig = Bytes(kMldsaSignatureBytes);
  size_t siglen = 0;
  int keygen = -1, sign = -1, verify = -1;

  void run(const uint8_t seed[32]) {
    keygen = mldsaKeypairInternal(pk.data(), sk.data(), seed);
    sign = mldsaSignInternal(sig.data(), &siglen, nullptr, 0, kPurePrefix, 2, kZeroRnd, sk.data(), 0);
    verify = mldsaVerify(sig.data(), siglen, nullptr, 0, nullptr, 0, pk.data());
  }
};

// Accumulated test: N key pairs from a SHAKE-128 seed stream; every public key and
// deterministic signature of the empty message goes into a second SHAKE-128, in order.
// The iterations are independent, so batches of them run on a few threads; only the
// absorbing is sequential.
std::string accumulated(size_t iterations) {
  kelvo_pq_test::Shake128Stream seedStream(32 * iterations);
  const uint8_t* seeds = seedStream.next(32 * iterations);
  kelvo_pq_test::OpensslShake128 acc;
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  constexpr size_t kBatch = 256;
  std::vector<Iteration> batch(kBatch);
  for (size_t start = 0; start < iterations; start += kBatch) {
    const size_t n = std::min(kBatch, iterations - start);
    auto work = [&](unsigned worker) {
      for (size_t i = worker; i < n; i += workers) batch[i].run(seeds + 32 * (start + i));
    };
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < n; ++i) {
      const Iteration& it = batch[i];
      EXPECT_EQ(it.keygen, 0) << start + i;
      EXPECT_EQ(it.sign, 0) << start + i;
      EXPECT_EQ(it.siglen, kMldsaSignatureBytes) << start + i;
      EXPECT_EQ(it.verify, 0) << start + i;
      acc.absorb(it.pk.data(), it.pk.size());
      acc.absorb(it.sig.data(), it.sig.size());
    }
  }
  Bytes out = acc.finish(32);
  return toHex(out.data(), out.size());
}

TEST(MldsaAccumulatedTest, Accumulated100) {
  EXPECT_EQ(accumulated(100), "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

// The long form.
TEST(MldsaAccumulatedTest, Accumulated10000) {
  EXPECT_EQ(accumulated(10000), "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

}  // namespace
}  // namespace kelvo_monitoring
