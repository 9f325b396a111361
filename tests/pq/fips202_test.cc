// SHA-3 and SHAKE of both Keccak copies against OpenSSL's EVP digests.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "pq/mldsa_fips202.h"
#include "pq/mlkem_fips202.h"

namespace kelvo_monitoring {
namespace {

using Bytes = std::vector<uint8_t>;

// Computes the reference digest that the tests compare with. For a fixed-length digest such as
// SHA3-256, outlen must be exactly its size (32): EVP_DigestFinal_ex writes the whole digest
// whatever outlen says. An XOF takes outlen as the amount to produce.
Bytes openssl(const char* name, const Bytes& in, size_t outlen) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EXPECT_NE(md, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(outlen);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), outlen), 1);
  } else {
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    EXPECT_EQ(len, outlen);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

// Deterministic test input whose 256-byte stretches differ. The factor 131 is odd, so i * 131
// repeats modulo 256 only after 256 steps, and i >> 8 then shifts the next stretch: byte 0 is 7,
// byte 1 is 138, byte 256 is 8.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 8));
  return b;
}

// Runs the whole incremental sequence for one message. Finalize must come between the last absorb
// and the first squeeze, because it closes the input with the padding.
Bytes mldsaShake128(const Bytes& in, size_t outlen) {
  mldsaShake128Ctx ctx;
  mldsaShake128Init(&ctx);
  mldsaShake128Absorb(&ctx, in.data(), in.size());
  mldsaShake128Finalize(&ctx);
  Bytes out(outlen);
  mldsaShake128Squeeze(out.data(), outlen, &ctx);
  mldsaShake128Release(&ctx);
  return out;
}

// Takes the same steps with SHAKE256, so that the incremental calls can be held against the
// one-shot mldsaShake256 as well as OpenSSL.
Bytes mldsaShake256Incremental(const Bytes& in, size_t outlen) {
  mldsaShake256Ctx ctx;
  mldsaShake256Init(&ctx);
  mldsaShake256Absorb(&ctx, in.data(), in.size());
  mldsaShake256Finalize(&ctx);
  Bytes out(outlen);
  mldsaShake256Squeeze(out.data(), outlen, &ctx);
  mldsaShake256Release(&ctx);
  return out;
}

// The lengths pass several block boundaries of each rate used here: 72 bytes for SHA3-512, 136 for
// SHA3-256 and SHAKE256, 168 for SHAKE128.
TEST(Fips202Test, EveryInputLengthMatchesOpenSsl) {
  for (size_t len = 0; len <= 600; ++len) {
    SCOPED_TRACE(len);
    Bytes in = pattern(len);
    Bytes out(64);
    mlkemSha3_256(out.data(), in.data(), in.size());
    // SHA3-256 fills only the first half of the 64-byte buffer, hence the 32-byte slice.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), openssl("SHA3-256", in, 32));
    mlkemSha3_512(out.data(), in.data(), in.size());
    EXPECT_EQ(out, openssl("SHA3-512", in, 64));

    // 200 bytes is more than one 136-byte block, so the output needs another permutation while
    // squeezing.
    Bytes shake256 = openssl("SHAKE256", in, 200);
    Bytes ours(200);
    mlkemShake256(ours.data(), ours.size(), in.data(), in.size());
    EXPECT_EQ(ours, shake256);
    mldsaShake256(ours.data(), ours.size(), in.data(), in.size());
    EXPECT_EQ(ours, shake256);
    EXPECT_EQ(mldsaShake256Incremental(in, 200), shake256);

    Bytes shake128 = openssl("SHAKE128", in, 336);
    EXPECT_EQ(mldsaShake128(in, 336), shake128);
    mlkemShake128Ctx ctx;
    mlkemShake128Init(&ctx);
    mlkemShake128AbsorbOnce(&ctx, in.data(), in.size());
    // One block is 168 bytes, so the last 32 of the 200 bytes in this buffer still hold SHAKE256
    // output and are left out of the comparison below.
    mlkemShake128SqueezeBlocks(ours.data(), 1, &ctx);
    Bytes second(168);
    // A second call must carry on with bytes 168 to 335 of the stream, not start it again.
    mlkemShake128SqueezeBlocks(second.data(), 1, &ctx);
    mlkemShake128Release(&ctx);
    EXPECT_EQ(Bytes(ours.begin(), ours.begin() + 168), Bytes(shake128.begin(), shake128.begin() + 168));
    EXPECT_EQ(second, Bytes(shake128.begin() + 168, shake128.end()));
  }
}

TEST(Fips202Test, LongXofOutputsMatchOpenSsl) {
  // The lengths lie just below, at and just above both rates, 136 and 168. The longest ends in a
  // partial block for either: 100003 is 735 * 136 + 43 and also 595 * 168 + 43.
  for (size_t outlen : {0, 1, 135, 136, 137, 167, 168, 169, 4096, 100003}) {
    SCOPED_TRACE(outlen);
    Bytes in = pattern(77);
    Bytes ours(outlen);
    mlkemShake256(ours.data(), outlen, in.data(), in.size());
    EXPECT_EQ(ours, openssl("SHAKE256", in, outlen));
    mldsaShake256(ours.data(), outlen, in.data(), in.size());
    EXPECT_EQ(ours, openssl("SHAKE256", in, outlen));
    EXPECT_EQ(mldsaShake128(in, outlen), openssl("SHAKE128", in, outlen));
  }
}

TEST(Fips202Test, EmptyInputThroughNullPointer) {
  uint8_t out[32];
  mlkemSha3_256(out, nullptr, 0);
  EXPECT_EQ(Bytes(out, out + 32), openssl("SHA3-256", {}, 32));
}

TEST(Fips202Test, SqueezesOfAnySizeFormOneStream) {
  Bytes in = pattern(34);
  // 1008 is the 840 and 168 bytes squeezed first; the other 500 are the sum of the steps in the
  // loop, 1 + 2 + 167 + 168 + 162.
  Bytes whole = openssl("SHAKE128", in, 1008 + 500);
  mldsaShake128Ctx ctx;
  mldsaShake128Init(&ctx);
  // Absorb in uneven pieces as well.
  mldsaShake128Absorb(&ctx, in.data(), 5);
  // An empty absorb between two pieces must leave the message unchanged, even with a null pointer.
  mldsaShake128Absorb(&ctx, nullptr, 0);
  mldsaShake128Absorb(&ctx, in.data() + 5, in.size() - 5);
  mldsaShake128Finalize(&ctx);
  Bytes out(whole.size());
  mldsaShake128Squeeze(out.data(), 840, &ctx);
  // 840 is five whole blocks, so the zero-length squeeze comes right at a block end. It must not
  // change any byte of the context, not even by permuting early.
  mldsaShake128Ctx copy = ctx;
  mldsaShake128Squeeze(out.data() + 840, 0, &ctx);
  EXPECT_EQ(std::memcmp(&copy, &ctx, sizeof ctx), 0);
  mldsaShake128Squeeze(out.data() + 840, 168, &ctx);
  size_t at = 1008;
  // Counted from a block start, these steps end at 1, 3, 170, 338 and 500, so the third and fourth
  // each cross a block boundary part-way through a call.
  for (size_t step : {1, 2, 167, 168, 162}) {
    mldsaShake128Squeeze(out.data() + at, step, &ctx);
    at += step;
  }
  ASSERT_EQ(at, out.size());
  EXPECT_EQ(out, whole);
  mldsaShake128Release(&ctx);
  for (uint8_t b : Bytes(reinterpret_cast<uint8_t*>(&ctx), reinterpret_cast<uint8_t*>(&ctx) + sizeof ctx)) {
    ASSERT_EQ(b, 0);
  }
}

// Looks at the raw bytes of the object, so a field that Release leaves set, of whatever type,
// makes it false.
template <typename Ctx>
bool allZero(const Ctx& ctx) {
  const auto* p = reinterpret_cast<const uint8_t*>(&ctx);
  return std::all_of(p, p + sizeof ctx, [](uint8_t b) { return b == 0; });
}

TEST(Fips202Test, ReleaseZeroesEveryContext) {
  Bytes in = pattern(40);
  uint8_t out[4][168];
  mldsaShake256Ctx a;
  mldsaShake256Init(&a);
  mldsaShake256Absorb(&a, in.data(), in.size());
  mldsaShake256Finalize(&a);
  mldsaShake256Squeeze(out[0], 10, &a);
  mldsaShake256Release(&a);
  EXPECT_TRUE(allZero(a));
  // No Init comes before AbsorbOnce for this context or the three after it; the check concerns
  // only the bytes left after Release.
  mldsaShake128x4Ctx b;
  mldsaShake128x4AbsorbOnce(&b, in.data(), in.data(), in.data(), in.data(), in.size());
  mldsaShake128x4SqueezeBlocks(out[0], out[1], out[2], out[3], 1, &b);
  mldsaShake128x4Release(&b);
  EXPECT_TRUE(allZero(b));
  mldsaShake256x4Ctx c;
  mldsaShake256x4AbsorbOnce(&c, in.data(), in.data(), in.data(), in.data(), in.size());
  mldsaShake256x4Release(&c);
  EXPECT_TRUE(allZero(c));
  mlkemShake128Ctx d;
  mlkemShake128AbsorbOnce(&d, in.data(), in.size());
  mlkemShake128Release(&d);
  EXPECT_TRUE(allZero(d));
  mlkemShake128x4Ctx e;
  mlkemShake128x4AbsorbOnce(&e, in.data(), in.data(), in.data(), in.data(), in.size());
  mlkemShake128x4Release(&e);
  EXPECT_TRUE(allZero(e));
}

TEST(Fips202Test, IncrementalAbsorbAcrossBlockBoundaries) {
  Bytes in = pattern(1000);
  Bytes expected = openssl("SHAKE256", in, 64);
  // Pieces of 135 and 137 move the block boundary by one byte from call to call, 136 always meets
  // it, and 500 spans several blocks at once.
  for (size_t piece : {1, 7, 135, 136, 137, 500}) {
    SCOPED_TRACE(piece);
    mldsaShake256Ctx ctx;
    mldsaShake256Init(&ctx);
    for (size_t at = 0; at < in.size(); at += piece) {
      // The last piece may be short: with 7-byte pieces, 142 of them cover 994 bytes and the last
      // one takes 6.
      mldsaShake256Absorb(&ctx, in.data() + at, std::min(piece, in.size() - at));
    }
    mldsaShake256Finalize(&ctx);
    Bytes out(64);
    mldsaShake256Squeeze(out.data(), 64, &ctx);
    EXPECT_EQ(out, expected);
  }
}

TEST(Fips202Test, FourWayEqualsFourSingleStreams) {
  Bytes in[4] = {pattern(34), pattern(34), pattern(34), pattern(34)};
  // The lanes differ only in their last input byte. With equal inputs, lanes that were swapped or
  // mixed up would give the same output.
  for (int j = 0; j < 4; ++j) in[j][33] = static_cast<uint8_t>(j);
  Bytes out[4] = {Bytes(3 * 168), Bytes(3 * 168), Bytes(3 * 168), Bytes(3 * 168)};

  mldsaShake128x4Ctx a;
  mldsaShake128x4Init(&a);
  mldsaShake128x4AbsorbOnce(&a, in[0].data(), in[1].data(), in[2].data(), in[3].data(), 34);
  mldsaShake128x4SqueezeBlocks(out[0].data(), out[1].data(), out[2].data(), out[3].data(), 3, &a);
  mldsaShake128x4Release(&a);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], openssl("SHAKE128", in[j], 3 * 168));

  mlkemShake128x4Ctx b;
  mlkemShake128x4Init(&b);
  mlkemShake128x4AbsorbOnce(&b, in[0].data(), in[1].data(), in[2].data(), in[3].data(), 34);
  mlkemShake128x4SqueezeBlocks(out[0].data(), out[1].data(), out[2].data(), out[3].data(), 3, &b);
  mlkemShake128x4Release(&b);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], openssl("SHAKE128", in[j], 3 * 168));

  mldsaShake256x4Ctx c;
  mldsaShake256x4Init(&c);
  mldsaShake256x4AbsorbOnce(&c, in[0].data(), in[1].data(), in[2].data(), in[3].data(), 34);
  mldsaShake256x4SqueezeBlocks(out[0].data(), out[1].data(), out[2].data(), out[3].data(), 3, &c);
  mldsaShake256x4Release(&c);
  for (int j = 0; j < 4; ++j) {
    // Three SHAKE256 blocks are 408 bytes, so the rest of each 504-byte buffer still holds
    // SHAKE128 output and is not compared.
    EXPECT_EQ(Bytes(out[j].begin(), out[j].begin() + 3 * 136), openssl("SHAKE256", in[j], 3 * 136));
  }

  // Covers no output, less than a block, exactly one, and two blocks with 28 bytes over (300 = 2 *
  // 136 + 28).
  for (size_t outlen : {0, 100, 136, 300}) {
    Bytes o[4] = {Bytes(outlen), Bytes(outlen), Bytes(outlen), Bytes(outlen)};
    mlkemShake256x4(o[0].data(), o[1].data(), o[2].data(), o[3].data(), outlen, in[0].data(),
                    in[1].data(), in[2].data(), in[3].data(), 34);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(o[j], openssl("SHAKE256", in[j], outlen));
  }
}

TEST(Fips202Test, AbsorbOncePadsTheLastByteOfAFullBlock) {
  // 135 bytes leave rate-1 bytes in the block: domain and final bit share byte 135.
  Bytes in = pattern(135);
  uint64_t s[25];
  // The state is passed in uninitialised, so the function has to set all 25 words. It returns with
  // the padded last block XORed in but not yet permuted, which is why the padding can be read
  // directly.
  mlkemKeccakAbsorbOnce136(s, in.data(), in.size(), 0x06);
  uint64_t zero[25] = {};
  mlkemKeccakXorBytes(zero, in.data(), 0, 135);
  // XOR with the bare message state leaves just the padding: 0x06 ^ 0x80 = 0x86.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(s)[135] ^ reinterpret_cast<uint8_t*>(zero)[135], 0x86);
  // Whole block: a padding block with only 0x1F at 0 and 0x80 at 135.
  Bytes block = pattern(136);
  mlkemKeccakAbsorbOnce136(s, block.data(), block.size(), 0x1F);
  uint64_t expect[25] = {};
  mlkemKeccakXorBytes(expect, block.data(), 0, 136);
  // The full message block is permuted before the padding block goes in. No permutation follows
  // the padding, matching the state that the absorb leaves.
  mlkemKeccakF1600(expect);
  reinterpret_cast<uint8_t*>(expect)[0] ^= 0x1F;
  reinterpret_cast<uint8_t*>(expect)[135] ^= 0x80;
  // Compares all 200 bytes, so the 64 bytes beyond the rate must match too.
  EXPECT_EQ(std::memcmp(s, expect, sizeof s), 0);
}

}  // namespace
}  // namespace kelvo_monitoring
