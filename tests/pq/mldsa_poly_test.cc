// ML-DSA-65 polynomial layer: rounding, hints, norms, encodings and the NTT.
#include "pq/mldsa_poly.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace kelvo_monitoring {
namespace {

// Checks the polynomial functions against hand-worked boundary values, defining equations and a
// schoolbook product. Tests fill polynomials with constant() or randomPoly(), run the library
// calls, and compare exactly where one representative is required or through mod() where a
// congruent value is enough. Each generator is local to its test and has a fixed seed, so tests
// share no state. The hint tests pack and parse a signature field that spans six polynomials.
constexpr int64_t kQ = kMldsaQ;

// The % operator keeps the sign of a, so q is added and a second % taken: -1 becomes q - 1, and 5
// stays 5.
int64_t mod(int64_t a) { return ((a % kQ) + kQ) % kQ; }

mldsaPoly constant(int32_t value) {
  mldsaPoly p;
  for (auto& c : p.coeffs) c = value;
  return p;
}

mldsaPoly randomPoly(std::mt19937& rng, int32_t lo, int32_t hi) {
  std::uniform_int_distribution<int32_t> dist(lo, hi);
  mldsaPoly p;
  for (auto& c : p.coeffs) c = dist(rng);
  return p;
}

TEST(MldsaPolyTest, ZetaTable) {
  EXPECT_EQ(mldsaZetas[0], 0);
  EXPECT_EQ(mldsaZetas[1], 25847);
  for (int k = 1; k < 256; ++k) {
    EXPECT_GT(mldsaZetas[k], -kQ / 2);
    EXPECT_LE(mldsaZetas[k], kQ / 2);
  }
}

TEST(MldsaPolyTest, Power2Round) {
  // Low parts lie in (-4096, 4096], so 4096 stays whole while 4097 becomes 1 * 8192 - 4095. The
  // top value q - 1 is exactly 1023 * 8192, so high fits in 10 bits.
  struct Case {
    int32_t a, high, low;
  } cases[] = {{4096, 0, 4096}, {4097, 1, -4095}, {kMldsaQ - 1, 1023, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    mldsaPoly in = constant(c.a), high, low;
    mldsaPolyPower2Round(&high, &low, &in);
    EXPECT_EQ(high.coeffs[0], c.high) << c.a;
    EXPECT_EQ(low.coeffs[0], c.low) << c.a;
  }
  for (int32_t a = 0; a < kMldsaQ; a += 997) {
    mldsaPoly in = constant(a), high, low;
    mldsaPolyPower2Round(&high, &low, &in);
    ASSERT_EQ(high.coeffs[0] * 8192 + low.coeffs[0], a);
    ASSERT_GT(low.coeffs[0], -4096);
    ASSERT_LE(low.coeffs[0], 4096);
  }
}

TEST(MldsaPolyTest, Decompose) {
  // 8118529 would give high 16, since 16 * 523776 is q - 1. High then wraps to 0 and low drops by
  // one, from -261887 to -261888, which is why the lower bound asserted below includes -gamma2.
  struct Case {
    int32_t a, high, low;
  } cases[] = {{261888, 0, 261888},   {261889, 1, -261887}, {8118528, 15, 261888},
               {8118529, 0, -261888}, {kMldsaQ - 1, 0, -1}, {0, 0, 0}};
  for (const Case& c : cases) {
    mldsaPoly a = constant(c.a), high;
    mldsaPolyDecompose(&high, &a);
    EXPECT_EQ(high.coeffs[0], c.high) << c.a;
    EXPECT_EQ(a.coeffs[0], c.low) << c.a;
  }
  // a = high * 2 gamma2 + low (mod q) with low in (-gamma2, gamma2] for all a.
  for (int32_t x = 0; x < kMldsaQ; x += 101) {
    mldsaPoly a = constant(x), high;
    mldsaPolyDecompose(&high, &a);
    ASSERT_EQ(mod(int64_t{high.coeffs[0]} * 2 * kMldsaGamma2 + a.coeffs[0]), x);
    ASSERT_GE(high.coeffs[0], 0);
    ASSERT_LE(high.coeffs[0], 15);
    ASSERT_LE(a.coeffs[0], kMldsaGamma2);
    ASSERT_GE(a.coeffs[0], -kMldsaGamma2);
  }
}

TEST(MldsaPolyTest, HintsRecoverTheHighPart) {
  // UseHint(MakeHint(z, r), r) = HighBits(r + z) for small z, checked on many values.
  std::mt19937 rng(1);
  for (int round = 0; round < 20; ++round) {
    mldsaPoly r = randomPoly(rng, 0, kMldsaQ - 1);
    // The size of z stays below gamma2, so adding it moves the high part by at most one step,
    // which is all that one hint bit can express.
    mldsaPoly z = randomPoly(rng, -kMldsaGamma2 + 1, kMldsaGamma2 - 1);
    mldsaPoly sum, r0 = r, r1, s0, s1;
    for (int i = 0; i < 256; ++i) sum.coeffs[i] = static_cast<int32_t>(mod(int64_t{r.coeffs[i]} + z.coeffs[i]));
    s0 = sum;
    mldsaPolyDecompose(&s1, &s0);
    mldsaPolyDecompose(&r1, &r0);
    // The signer's form: low part of r + z against the high part of r.
    mldsaPoly low;
    // The sum is not reduced, so it can reach 261888 + 261887 = 523775 in size; leaving the low
    // range is what signals a changed high part.
    for (int i = 0; i < 256; ++i) low.coeffs[i] = r0.coeffs[i] + z.coeffs[i];
    mldsaPoly h, used;
    unsigned ones = mldsaPolyMakeHint(&h, &low, &r1);
    unsigned counted = 0;
    for (int32_t bit : h.coeffs) counted += static_cast<unsigned>(bit);
    EXPECT_EQ(ones, counted);
    mldsaPolyUseHint(&used, &r, &h);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(used.coeffs[i], s1.coeffs[i]) << i;
  }
}

TEST(MldsaPolyTest, NormCheckBoundary) {
  const int32_t bound = kMldsaGamma1 - kMldsaBeta;  // 524092
  for (int32_t v : {524092, -524092}) {
    mldsaPoly p = constant(0);
    // Only the last coefficient breaks the bound, so a scan that ended early would be noticed. A
    // value equal to the bound already fails.
    p.coeffs[255] = v;
    EXPECT_EQ(mldsaPolyChkNorm(&p, bound), -1) << v;
  }
  for (int32_t v : {524091, -524091}) {
    mldsaPoly p = constant(v);
    EXPECT_EQ(mldsaPolyChkNorm(&p, bound), 0) << v;
  }
}

TEST(MldsaPolyTest, PackingRoundTrips) {
  std::mt19937 rng(2);
  struct Codec {
    const char* name;
    int32_t lo, hi;
    size_t bytes;
    void (*pack)(uint8_t*, const mldsaPoly*);
    void (*unpack)(mldsaPoly*, const uint8_t*);
  } codecs[] = {
      {"t1", 0, 1023, kMldsaPolyT1PackedBytes, mldsaPolyT1Pack, mldsaPolyT1Unpack},
      {"t0", -4095, 4096, kMldsaPolyT0PackedBytes, mldsaPolyT0Pack, mldsaPolyT0Unpack},
      {"eta", -4, 4, kMldsaPolyEtaPackedBytes, mldsaPolyEtaPack, mldsaPolyEtaUnpack},
      {"z", -kMldsaGamma1 + 1, kMldsaGamma1, kMldsaPolyZPackedBytes, mldsaPolyZPack, mldsaPolyZUnpack},
  };
  for (const Codec& c : codecs) {
    mldsaPoly p = randomPoly(rng, c.lo, c.hi);
    p.coeffs[0] = c.lo;
    p.coeffs[1] = c.hi;
    // z is the longest encoding at 256 * 20 / 8 = 640 bytes, so the extra byte leaves room for the
    // guard after it.
    uint8_t buf[640 + 1];
    buf[c.bytes] = 0x5A;
    c.pack(buf, &p);
    EXPECT_EQ(buf[c.bytes], 0x5A) << c.name;  // writes exactly its size
    mldsaPoly q;
    c.unpack(&q, buf);
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << c.name;
  }
  // Bit order: least significant bit first, coefficient 0 in the lowest bits.
  mldsaPoly w1 = constant(0);
  w1.coeffs[0] = 0x3;
  w1.coeffs[1] = 0xA;
  uint8_t w1bytes[128];
  mldsaPolyW1Pack(w1bytes, &w1);
  EXPECT_EQ(w1bytes[0], 0xA3);
  mldsaPoly t1 = constant(0);
  t1.coeffs[0] = 0x3FF;
  uint8_t t1bytes[320];
  mldsaPolyT1Pack(t1bytes, &t1);
  EXPECT_EQ(t1bytes[0], 0xFF);
  EXPECT_EQ(t1bytes[1], 0x03);
}

TEST(MldsaPolyTest, NttMultipliesInTheRing) {
  // InvNTT(NTT(a) * NTT(b)) equals the negacyclic product a * b (mod q, X^256 + 1).
  std::mt19937 rng(3);
  mldsaPoly a = randomPoly(rng, -kMldsaQ / 2, kMldsaQ / 2);
  mldsaPoly b = randomPoly(rng, -10, 10);
  std::vector<int64_t> expect(256, 0);
  for (int i = 0; i < 256; ++i) {
    for (int j = 0; j < 256; ++j) {
      int64_t prod = int64_t{a.coeffs[i]} * b.coeffs[j] % kQ;
      // X^256 is -1 in this ring, so a product past degree 255 wraps round with its sign flipped:
      // i = 200, j = 100 subtracts from coefficient 44.
      if (i + j < 256) expect[i + j] += prod; else expect[i + j - 256] -= prod;
    }
  }
  mldsaPoly ah = a, bh = b, c;
  mldsaPolyNtt(&ah);
  mldsaPolyNtt(&bh);
  // The pointwise product brings in a factor 2^-32 and the inverse transform a factor 2^32, so
  // they cancel and no rescaling follows.
  mldsaPolyPointwiseMontgomery(&c, &ah, &bh);
  mldsaPolyInvNttToMont(&c);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mod(c.coeffs[i]), mod(expect[i])) << i;
  // Reduce may leave negative values and Caddq adds q to those, so this order gives results in [0,
  // q) and c is compared without mod().
  mldsaPolyReduce(&c);
  mldsaPolyCaddq(&c);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(c.coeffs[i], mod(expect[i])) << i;
}

TEST(MldsaPolyTest, HintFieldParsing) {
  uint8_t sig[kMldsaSignatureBytes] = {};
  uint8_t ctilde[48];
  mldsaPolyvecL z;
  mldsaPolyvecK h;
  // The hint field follows 48 bytes of ctilde and five z polynomials of 640 bytes: 48 + 3200 =
  // 3248. It holds 55 position bytes and then six running counts.
  uint8_t* hint = sig + 3248;
  EXPECT_EQ(mldsaUnpackSignature(ctilde, &z, &h, sig), 0);
  for (const auto& p : h.vec) for (int32_t c : p.coeffs) ASSERT_EQ(c, 0);

  // 55 hints in the last polynomial: no trailing index bytes to check.
  for (int j = 0; j < 55; ++j) hint[j] = static_cast<uint8_t>(j * 4);
  for (int i = 0; i < 5; ++i) hint[55 + i] = 0;
  hint[60] = 55;
  EXPECT_EQ(mldsaUnpackSignature(ctilde, &z, &h, sig), 0);
  EXPECT_EQ(h.vec[5].coeffs[216], 1);
  hint[60] = 56;
  EXPECT_EQ(mldsaUnpackSignature(ctilde, &z, &h, sig), 1);

  // Each case breaks one rule that keeps the encoding unique: counts 2 then 1 fall, position 5
  // appears twice in one polynomial, and slot 1 is non-zero though only one slot is counted.
  struct Case {
    const char* what;
    void (*mutate)(uint8_t*);
  } cases[] = {
      {"decreasing count", [](uint8_t* f) { f[55] = 2; f[56] = 1; f[57] = 2; f[58] = 2; f[59] = 2; f[60] = 2; f[0] = 1; f[1] = 2; }},
      {"positions not increasing", [](uint8_t* f) { std::memset(f + 55, 2, 6); f[0] = 5; f[1] = 5; }},
      {"trailing byte set", [](uint8_t* f) { std::memset(f + 55, 1, 6); f[0] = 5; f[1] = 9; }},
  };
  for (const Case& c : cases) {
    std::memset(hint, 0, 61);
    c.mutate(hint);
    EXPECT_EQ(mldsaUnpackSignature(ctilde, &z, &h, sig), 1) << c.what;
  }
}

TEST(MldsaPolyTest, HintPackingMatchesParsing) {
  uint8_t sig[kMldsaSignatureBytes] = {};
  mldsaPolyvecK h;
  std::memset(&h, 0, sizeof h);
  h.vec[0].coeffs[3] = 1;
  h.vec[0].coeffs[200] = 1;
  h.vec[4].coeffs[0] = 1;
  unsigned count = 0;
  // count carries the number of slots used so far, so the calls must run from polynomial 0 to 5.
  // Polynomials without hints repeat the previous count, which gives 2, 2, 2, 2, 3, 3.
  for (unsigned i = 0; i < 6; ++i) count = mldsaPackSigHintPoly(sig, &h.vec[i], i, count);
  EXPECT_EQ(count, 3u);
  const uint8_t* hint = sig + 3248;
  EXPECT_EQ(hint[0], 3);
  EXPECT_EQ(hint[1], 200);
  // A position of 0 looks like padding; only the count of 3 marks this slot as used.
  EXPECT_EQ(hint[2], 0);
  const uint8_t counts[6] = {2, 2, 2, 2, 3, 3};
  EXPECT_EQ(std::memcmp(hint + 55, counts, 6), 0);
  uint8_t ctilde[48];
  mldsaPolyvecL z;
  mldsaPolyvecK back;
  ASSERT_EQ(mldsaUnpackSignature(ctilde, &z, &back, sig), 0);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

TEST(MldsaPolyTest, ChallengeHasTauSignedOnes) {
  uint8_t ctilde[48];
  for (int i = 0; i < 48; ++i) ctilde[i] = static_cast<uint8_t>(i);
  mldsaPoly c;
  mldsaPolyChallenge(&c, ctilde);
  int ones = 0;
  for (int32_t v : c.coeffs) {
    ASSERT_TRUE(v == 0 || v == 1 || v == -1);
    ones += v != 0;
  }
  EXPECT_EQ(ones, kMldsaTau);
}

}  // namespace
}  // namespace kelvo_monitoring
