// Post-quantum primitives: SHA3-256 against OpenSSL's in the same run, and the ML-DSA-65 /
// ML-KEM-768 operations per second.
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "pq/mldsa.h"
#include "pq/mlkem.h"
#include "pq/mlkem_fips202.h"

namespace {

using namespace kelvo_monitoring;
using Clock = std::chrono::steady_clock;

// Each call is a complete hash. EVP_DigestInit_ex resets the context, so one caller-owned ctx
// serves any number of messages in turn, and the cost of that init counts towards each hash.
void opensslSha3_256(EVP_MD_CTX* ctx, const EVP_MD* md, uint8_t out[32], const uint8_t* in,
                     size_t len) {
  unsigned int outlen = 0;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in, len);
  EVP_DigestFinal_ex(ctx, out, &outlen);
}

void BM_Sha3_256_Ours(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t out[32];
  for (auto _ : state) {
    mlkemSha3_256(out, in.data(), in.size());
    // Without this the compiler could treat the digest as unused and drop the hashing being
    // measured.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha3_256_OpenSSL(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t out[32];
  // The context is allocated once, outside the loop, so that allocation and release stay out of
  // the timed work.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha3_256();
  for (auto _ : state) {
    opensslSha3_256(ctx, md, out, in.data(), in.size());
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both implementations in alternating batches of the same iteration; "ratio" is our
// throughput divided by OpenSSL's (above 1 means faster).
void BM_Sha3_256_Ratio(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t out[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha3_256();
  // Small inputs get more hashes per batch, so that the clock reads weigh little against the
  // hashing: 16 bytes give 512 hashes (8 KiB), 1024 give 32 (32 KiB) and 16384 give 4 (64 KiB).
  const int batch = state.range(0) >= 16384 ? 4 : (state.range(0) >= 1024 ? 32 : 512);
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      mlkemSha3_256(out, in.data(), in.size());
      benchmark::DoNotOptimize(out);
    }
    // This one reading ends our batch and starts OpenSSL's, so the two spans adjoin and add up to
    // the manual time set below.
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      opensslSha3_256(ctx, md, out, in.data(), in.size());
      benchmark::DoNotOptimize(out);
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  EVP_MD_CTX_free(ctx);
  // Bytes hashed by each side, not by both together: 100 iterations at 16 bytes make 100 * 512 *
  // 16 = 819200.
  double bytes = static_cast<double>(state.iterations()) * batch * static_cast<double>(state.range(0));
  state.counters["ours_MB/s"] = bytes / ours / 1e6;
  state.counters["openssl_MB/s"] = bytes / theirs / 1e6;
  // Both sides hash the same bytes, so the throughput ratio reduces to the inverse ratio of times:
  // 1 s for ours against 2 s for theirs gives 2.
  state.counters["ratio"] = theirs / ours;
}

// SHA3-256 absorbs 136 bytes per permutation, so these sizes cost 1, 8 and 121 permutations: the
// first shows the per-call overhead, the last the bulk speed.
BENCHMARK(BM_Sha3_256_Ours)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sha3_256_OpenSSL)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sha3_256_Ratio)->Arg(16)->Arg(1024)->Arg(16384)->UseManualTime();

// The buffers get their full size from the member initializers before the constructor body writes
// into them. The fixed seed yields the same key pair in every run, which keeps runs comparable.
struct MldsaKey {
  std::vector<uint8_t> pk = std::vector<uint8_t>(kMldsaPublicKeyBytes);
  std::vector<uint8_t> sk = std::vector<uint8_t>(kMldsaSecretKeyBytes);
  MldsaKey() {
    uint8_t seed[32];
    std::memset(seed, 0x42, sizeof seed);
    mldsaKeypairInternal(pk.data(), sk.data(), seed);
  }
};

// Call it after the timing loop, when the iteration count is final; kIsRate makes the library
// divide that count by the measured time.
void perSecond(benchmark::State& state) {
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Mldsa65_Keygen(benchmark::State& state) {
  std::vector<uint8_t> pk(kMldsaPublicKeyBytes), sk(kMldsaSecretKeyBytes);
  uint8_t seed[32] = {};
  uint32_t n = 0;
  for (auto _ : state) {
    // The counter overwrites the first four seed bytes, so successive iterations derive different
    // keys while the sequence repeats from run to run.
    std::memcpy(seed, &n, sizeof n);
    ++n;
    mldsaKeypairInternal(pk.data(), sk.data(), seed);
    benchmark::DoNotOptimize(pk.data());
  }
  perSecond(state);
}

// Messages vary so that the number of rejected attempts averages out.
void BM_Mldsa65_Sign(benchmark::State& state) {
  MldsaKey key;
  std::vector<uint8_t> sig(kMldsaSignatureBytes);
  // This prefix encodes an empty context string, matching the null, zero-length context that
  // BM_Mldsa65_Verify passes to mldsaVerify.
  static constexpr uint8_t prefix[2] = {0, 0};
  static constexpr uint8_t rnd[32] = {};
  uint8_t msg[32] = {};
  uint32_t n = 0;
  for (auto _ : state) {
    std::memcpy(msg, &n, sizeof n);
    ++n;
    size_t siglen = 0;
    mldsaSignInternal(sig.data(), &siglen, msg, sizeof msg, prefix, 2, rnd, key.sk.data(), 0);
    benchmark::DoNotOptimize(sig.data());
  }
  perSecond(state);
}

void BM_Mldsa65_Verify(benchmark::State& state) {
  MldsaKey key;
  static constexpr uint8_t prefix[2] = {0, 0};
  static constexpr uint8_t rnd[32] = {};
  constexpr int kSigs = 16;
  std::vector<std::vector<uint8_t>> sigs(kSigs, std::vector<uint8_t>(kMldsaSignatureBytes));
  uint8_t msgs[kSigs][32] = {};
  // Signing happens before the loop, so only verification is timed. The messages differ in their
  // first byte alone, which is enough for 16 distinct signatures.
  for (int i = 0; i < kSigs; ++i) {
    msgs[i][0] = static_cast<uint8_t>(i);
    size_t siglen = 0;
    mldsaSignInternal(sigs[i].data(), &siglen, msgs[i], 32, prefix, 2, rnd, key.sk.data(), 0);
  }
  int i = 0;
  for (auto _ : state) {
    int rc = mldsaVerify(sigs[i].data(), kMldsaSignatureBytes, msgs[i], 32, nullptr, 0, key.pk.data());
    benchmark::DoNotOptimize(rc);
    // Signature and message share the index and must advance together; after 15 it returns to 0.
    i = (i + 1) % kSigs;
  }
  perSecond(state);
}

BENCHMARK(BM_Mldsa65_Keygen);
BENCHMARK(BM_Mldsa65_Sign);
BENCHMARK(BM_Mldsa65_Verify);

void BM_Mlkem768_Keygen(benchmark::State& state) {
  std::vector<uint8_t> pk(kMlkemPublicKeyBytes), sk(kMlkemSecretKeyBytes);
  uint8_t coins[64] = {};
  uint32_t n = 0;
  for (auto _ : state) {
    std::memcpy(coins, &n, sizeof n);
    ++n;
    mlkemKeypairDerand(pk.data(), sk.data(), coins);
    benchmark::DoNotOptimize(pk.data());
  }
  perSecond(state);
}

struct MlkemKey {
  std::vector<uint8_t> pk = std::vector<uint8_t>(kMlkemPublicKeyBytes);
  std::vector<uint8_t> sk = std::vector<uint8_t>(kMlkemSecretKeyBytes);
  MlkemKey() {
    uint8_t coins[64];
    std::memset(coins, 0x24, sizeof coins);
    mlkemKeypairDerand(pk.data(), sk.data(), coins);
  }
};

void BM_Mlkem768_Encaps(benchmark::State& state) {
  MlkemKey key;
  std::vector<uint8_t> ct(kMlkemCiphertextBytes);
  uint8_t ss[32];
  uint8_t m[32] = {};
  for (auto _ : state) {
    // The byte wraps from 255 to 0, so the encapsulated messages repeat after 256 iterations.
    ++m[0];
    mlkemEncapsDerand(ct.data(), ss, key.pk.data(), m);
    benchmark::DoNotOptimize(ss);
  }
  perSecond(state);
}

void BM_Mlkem768_Decaps(benchmark::State& state) {
  MlkemKey key;
  std::vector<uint8_t> ct(kMlkemCiphertextBytes);
  uint8_t ss[32];
  uint8_t m[32] = {};
  // One ciphertext, made for this very key, serves all iterations, so the loop measures
  // decapsulation of a matching ciphertext; ss is overwritten each time.
  mlkemEncapsDerand(ct.data(), ss, key.pk.data(), m);
  for (auto _ : state) {
    mlkemDecaps(ss, ct.data(), key.sk.data());
    benchmark::DoNotOptimize(ss);
  }
  perSecond(state);
}

BENCHMARK(BM_Mlkem768_Keygen);
BENCHMARK(BM_Mlkem768_Encaps);
BENCHMARK(BM_Mlkem768_Decaps);

}  // namespace
