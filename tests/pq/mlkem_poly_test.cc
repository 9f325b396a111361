// ML-KEM-768 polynomial layer: reductions, encodings, compression, NTT and sampling.
#include "pq/mlkem_poly.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "pq/mlkem_fips202.h"

namespace kelvo_monitoring {
namespace {

// Checks the ML-KEM-768 polynomial functions against slower references written here in plain
// arithmetic: exact rounding, products of coefficient pairs and rejection sampling. constant() and
// randomCanonical() supply inputs, and mod() brings values to [0, q) where the library may return
// another representative. Montgomery factors are undone by the tests themselves, through 169 =
// 2^-16 or through 65536. Generators are local with fixed seeds, so the tests can run in any
// order.
constexpr int32_t kQ = kMlkemQ;

int32_t mod(int64_t a) { return static_cast<int32_t>(((a % kQ) + kQ) % kQ); }

mlkemPoly constant(int16_t v) {
  mlkemPoly p;
  for (auto& c : p.coeffs) c = v;
  return p;
}

mlkemPoly randomCanonical(std::mt19937& rng) {
  std::uniform_int_distribution<int> dist(0, kQ - 1);
  mlkemPoly p;
  for (auto& c : p.coeffs) c = static_cast<int16_t>(dist(rng));
  return p;
}

// FIPS 203 Compress_d by exact rational rounding.
uint32_t compressExact(int32_t x, int d) {
  // Rounds 2^d * x / q to the nearest integer, then keeps d bits. For d = 1, x = 832 gives 6657 /
  // 6658 = 0 and x = 833 gives 6661 / 6658 = 1, while x = 3328 rounds to 2 and wraps to 0.
  return static_cast<uint32_t>(((int64_t{x} << (d + 1)) + kQ) / (2 * kQ)) & ((1u << d) - 1);
}

TEST(MlkemPolyTest, ZetaTable) {
  // 2^16 mod q is 2285, or -1044 when centred, so entry 0 is the number 1 in Montgomery form.
  EXPECT_EQ(mlkemZetas[0], -1044);
  EXPECT_EQ(mlkemZetas[1], -758);
  EXPECT_EQ(mlkemZetas[64], -1103);
  EXPECT_EQ(mlkemZetas[127], 1628);
}

TEST(MlkemPolyTest, DecodeDoesNotReduce) {
  uint8_t bytes[384];
  std::memset(bytes, 0, sizeof bytes);
  bytes[0] = bytes[1] = bytes[2] = 0xFF;
  mlkemPoly p;
  mlkemPolyFromBytes(&p, bytes);
  EXPECT_EQ(p.coeffs[0], 4095);
  EXPECT_EQ(p.coeffs[1], 4095);
  // Both values of 4095 reduce to 4095 - 3329 = 766. Encoding them again gives other bytes, so
  // decoding, reducing and encoding reveals coefficients at or above q.
  mlkemPolyReduce(&p);
  EXPECT_EQ(p.coeffs[0], 766);
  EXPECT_EQ(p.coeffs[1], 766);
  uint8_t again[384];
  mlkemPolyToBytes(again, &p);
  EXPECT_NE(std::memcmp(again, bytes, 3), 0);
}

TEST(MlkemPolyTest, CompressionEqualsExactRounding) {
  for (int32_t x = 0; x < kQ; ++x) {
    mlkemPoly p = constant(static_cast<int16_t>(x));
    uint8_t du[320], dv[128], msg[32];
    mlkemPolyCompressDu(du, &p);
    mlkemPolyCompressDv(dv, &p);
    mlkemPolyToMsg(msg, &p);
    ASSERT_EQ(du[0] | ((du[1] & 3) << 8), compressExact(x, 10)) << x;
    ASSERT_EQ(dv[0] & 15u, compressExact(x, 4)) << x;
    ASSERT_EQ(msg[0] & 1u, compressExact(x, 1)) << x;
  }
  // The switch points are q / 4 = 832.25 and 3q / 4 = 2496.75: values between them lie nearer to q
  // / 2 and give bit 1.
  struct Case {
    int16_t x;
    unsigned bit;
  } ones[] = {{832, 0}, {833, 1}, {2496, 1}, {2497, 0}};
  for (const Case& c : ones) {
    mlkemPoly p = constant(c.x);
    uint8_t msg[32];
    mlkemPolyToMsg(msg, &p);
    EXPECT_EQ(msg[0] & 1u, c.bit) << c.x;
  }
  // 3328 is -1 mod q and rounds up to 16, which wraps to 0 in four bits.
  for (int16_t x : {int16_t{0}, int16_t{3328}}) {
    mlkemPoly p = constant(x);
    uint8_t dv[128];
    mlkemPolyCompressDv(dv, &p);
    EXPECT_EQ(dv[0], 0) << x;
  }
}

TEST(MlkemPolyTest, DecompressThenCompressIsIdentity) {
  std::mt19937 rng(5);
  uint8_t du[320], dv[128], du2[320], dv2[128];
  // Random bytes need no filtering, since every 10-bit and 4-bit pattern is a compressed value.
  // Both 2^10 and 2^4 are below q, so rounding back loses nothing.
  for (auto& b : du) b = static_cast<uint8_t>(rng());
  for (auto& b : dv) b = static_cast<uint8_t>(rng());
  mlkemPoly p;
  mlkemPolyDecompressDu(&p, du);
  for (int16_t c : p.coeffs) ASSERT_TRUE(c >= 0 && c < kQ);
  mlkemPolyCompressDu(du2, &p);
  EXPECT_EQ(std::memcmp(du, du2, sizeof du), 0);
  mlkemPolyDecompressDv(&p, dv);
  mlkemPolyCompressDv(dv2, &p);
  EXPECT_EQ(std::memcmp(dv, dv2, sizeof dv), 0);
}

TEST(MlkemPolyTest, MessageRoundTrip) {
  uint8_t ff[32];
  std::memset(ff, 0xFF, sizeof ff);
  mlkemPoly p;
  mlkemPolyFromMsg(&p, ff);
  for (int16_t c : p.coeffs) ASSERT_EQ(c, 1665);
  uint8_t back[32];
  mlkemPolyToMsg(back, &p);
  EXPECT_EQ(std::memcmp(back, ff, 32), 0);
  uint8_t msg[32];
  for (int i = 0; i < 32; ++i) msg[i] = static_cast<uint8_t>(i * 37);
  mlkemPolyFromMsg(&p, msg);
  EXPECT_EQ(p.coeffs[8 + 0], (msg[1] & 1) ? 1665 : 0);
  mlkemPolyToMsg(back, &p);
  EXPECT_EQ(std::memcmp(back, msg, 32), 0);
}

TEST(MlkemPolyTest, EncodingRoundTrip) {
  std::mt19937 rng(6);
  mlkemPoly p = randomCanonical(rng), q;
  uint8_t bytes[384];
  mlkemPolyToBytes(bytes, &p);
  mlkemPolyFromBytes(&q, bytes);
  EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
  mlkemPoly two = constant(0);
  two.coeffs[0] = 0xABC;
  two.coeffs[1] = 0x123;
  mlkemPolyToBytes(bytes, &two);
  EXPECT_EQ(bytes[0], 0xBC);
  // The middle byte is shared: the top nibble A of the first value sits in its low half, the low
  // nibble 3 of the second in its high half.
  EXPECT_EQ(bytes[1], 0x3A);
  EXPECT_EQ(bytes[2], 0x12);
}

TEST(MlkemPolyTest, TransformRoundTrip) {
  std::mt19937 rng(7);
  mlkemPoly p = randomCanonical(rng);
  mlkemPoly t = p;
  mlkemPolyNtt(&t);
  mlkemPolyInvNttToMont(&t);
  // A Montgomery multiplication by 1 removes the 2^16 factor.
  for (int i = 0; i < 256; ++i) {
    int32_t v = t.coeffs[i];
    ASSERT_EQ(mod(int64_t{v} * 169), p.coeffs[i]) << i;  // 169 = 2^-16 mod q
  }
}

// FIPS 203 MultiplyNTTs on canonical NTT-domain values.
std::vector<int32_t> multiplyNtts(const mlkemPoly& f, const mlkemPoly& g) {
  std::vector<int32_t> h(256);
  for (int i = 0; i < 64; ++i) {
    // gamma = zeta^(2 BitRev7(64 + i) + 1); with Montgomery zetas: zetas[64+i] * 2^-16.
    int32_t gamma = mod(int64_t{mlkemZetas[64 + i]} * 169);
    for (int half = 0; half < 2; ++half) {
      // Each zeta serves two neighbouring pairs, one modulo X^2 - gamma and one modulo X^2 +
      // gamma; i = 0 covers coefficients 0 to 3.
      int32_t g0 = half == 0 ? gamma : mod(-gamma);
      int k = 4 * i + 2 * half;
      int64_t a0 = f.coeffs[k], a1 = f.coeffs[k + 1], b0 = g.coeffs[k], b1 = g.coeffs[k + 1];
      h[k] = mod(a0 * b0 + mod(a1 * b1) * g0);
      h[k + 1] = mod(a0 * b1 + a1 * b0);
    }
  }
  return h;
}

TEST(MlkemPolyTest, CachedBasemulEqualsMultiplyNtts) {
  std::mt19937 rng(8);
  mlkemPolyvec a, b;
  for (auto& p : a.vec) p = randomCanonical(rng);
  for (auto& p : b.vec) p = randomCanonical(rng);
  mlkemPolyvecMulcache cache;
  // The cache is derived from b, so it must be computed again whenever b changes and passed
  // together with the same b.
  mlkemPolyvecMulcacheCompute(&cache, &b);
  mlkemPoly r;
  mlkemPolyvecBasemulAccCached(&r, &a, &b, &cache);
  std::vector<int32_t> expect(256, 0);
  for (int j = 0; j < 3; ++j) {
    auto h = multiplyNtts(a.vec[j], b.vec[j]);
    for (int i = 0; i < 256; ++i) expect[i] = mod(expect[i] + h[i]);
  }
  // The Montgomery product leaves a factor 2^-16, which multiplying by 65536 takes away.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mod(int64_t{r.coeffs[i]} * 65536), expect[i]) << i;
}

TEST(MlkemPolyTest, Cbd2CountsBits) {
  uint8_t buf[128];
  for (int i = 0; i < 128; ++i) buf[i] = static_cast<uint8_t>(i * 53 + 1);
  mlkemPoly p;
  mlkemPolyCbd2(&p, buf);
  // Coefficient i uses bits 4i..4i+3 of the stream: (b0 + b1) - (b2 + b3).
  for (int i = 0; i < 256; ++i) {
    // Byte 1 is 54 = 0x36: its low nibble 6 gives (0 + 1) - (1 + 0) = 0 for coefficient 2, and its
    // high nibble 3 gives 2 for coefficient 3.
    unsigned nibble = (buf[i / 2] >> (4 * (i % 2))) & 15;
    int expect = static_cast<int>((nibble & 1) + ((nibble >> 1) & 1)) -
                 static_cast<int>(((nibble >> 2) & 1) + ((nibble >> 3) & 1));
    ASSERT_EQ(p.coeffs[i], expect) << i;
  }
}

// SampleNTT written from the standard, over SHAKE-128 output.
void sampleNttReference(int16_t* out, const uint8_t seed[34]) {
  // 40 blocks hold 4480 candidates, of which about 81 percent pass, far above the 256 needed, so
  // the loop is bounded by j alone.
  std::vector<uint8_t> stream(168 * 40);
  mlkemShake128Ctx ctx;
  mlkemShake128AbsorbOnce(&ctx, seed, 34);
  mlkemShake128SqueezeBlocks(stream.data(), 40, &ctx);
  int j = 0;
  for (size_t pos = 0; j < 256; pos += 3) {
    int d1 = stream[pos] + 256 * (stream[pos + 1] % 16);
    int d2 = stream[pos + 1] / 16 + 16 * stream[pos + 2];
    if (d1 < kQ) out[j++] = static_cast<int16_t>(d1);
    // d1 may have filled the last slot in this same round, so j is tested again before the second
    // write.
    if (d2 < kQ && j < 256) out[j++] = static_cast<int16_t>(d2);
  }
}

TEST(MlkemPolyTest, MatrixSamplingOrderAndTransposition) {
  uint8_t rho[32];
  for (int i = 0; i < 32; ++i) rho[i] = static_cast<uint8_t>(200 + i);
  mlkemPolyvec a[3], at[3];
  mlkemGenMatrix(a, rho, 0);
  mlkemGenMatrix(at, rho, 1);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      uint8_t seed[34];
      std::memcpy(seed, rho, 32);
      // The column index comes before the row index in the seed; the transposed matrix holds the
      // same polynomials with i and j swapped.
      seed[32] = static_cast<uint8_t>(j);
      seed[33] = static_cast<uint8_t>(i);
      int16_t expect[256];
      sampleNttReference(expect, seed);
      EXPECT_EQ(std::memcmp(expect, a[i].vec[j].coeffs, sizeof expect), 0) << i << j;
      EXPECT_EQ(std::memcmp(at[j].vec[i].coeffs, a[i].vec[j].coeffs, sizeof expect), 0) << i << j;
    }
  }
}

TEST(MlkemPolyTest, RejectionSamplerSqueezesFurtherBlocks) {
  // Find a seed whose first 504 bytes give fewer than 256 candidates below q.
  uint8_t seed[34] = {};
  bool found = false;
  for (uint32_t n = 0; n < 200000 && !found; ++n) {
    std::memcpy(seed, &n, sizeof n);
    // Three blocks of 168 bytes give 336 candidates, about 273 accepted on average, so a seed that
    // falls short of 256 has to be searched for.
    uint8_t buf[504];
    mlkemShake128Ctx ctx;
    mlkemShake128AbsorbOnce(&ctx, seed, 34);
    mlkemShake128SqueezeBlocks(buf, 3, &ctx);
    int accepted = 0;
    for (int pos = 0; pos < 504; pos += 3) {
      accepted += (buf[pos] + 256 * (buf[pos + 1] % 16)) < kQ;
      accepted += (buf[pos + 1] / 16 + 16 * buf[pos + 2]) < kQ;
    }
    found = accepted < 256;
  }
  ASSERT_TRUE(found);
  int16_t expect[256];
  sampleNttReference(expect, seed);
  mlkemPoly single, four[4];
  mlkemRejUniform(&single, seed);
  EXPECT_EQ(std::memcmp(expect, single.coeffs, sizeof expect), 0);
  // All four lanes get the seed that was found, so each must go on squeezing after the third
  // block.
  mlkemRejUniformX4(&four[0], &four[1], &four[2], &four[3], seed, seed, seed, seed);
  for (const auto& p : four) EXPECT_EQ(std::memcmp(expect, p.coeffs, sizeof expect), 0);
}

TEST(MlkemPolyTest, NoiseIsCbdOfShake256) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  mlkemPoly r[4];
  mlkemPolyGetNoiseX4(&r[0], &r[1], &r[2], &r[3], seed, 9, 8, 7, 6);
  const uint8_t nonces[4] = {9, 8, 7, 6};
  for (int j = 0; j < 4; ++j) {
    uint8_t in[33], buf[128];
    std::memcpy(in, seed, 32);
    in[32] = nonces[j];
    mlkemShake256(buf, sizeof buf, in, sizeof in);
    mlkemPoly expect;
    mlkemPolyCbd2(&expect, buf);
    EXPECT_EQ(std::memcmp(&expect, &r[j], sizeof expect), 0) << j;
  }
  mlkemPoly three[3];
  // With a null fourth output, the first three results must stay the same as in the call with
  // four.
  mlkemPolyGetNoiseX4(&three[0], &three[1], &three[2], nullptr, seed, 9, 8, 7, 0);
  EXPECT_EQ(std::memcmp(three, r, sizeof three), 0);
}

}  // namespace
}  // namespace kelvo_monitoring
