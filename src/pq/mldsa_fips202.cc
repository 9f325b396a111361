/*
 * Computes SHAKE128 and SHAKE256 on a 25-lane Keccak state, singly or on four independent states
 * laid end to end. An incremental context is initialised, absorbs any number of pieces, is
 * finalized once, then squeezes any number of times and is released; its position is a byte offset
 * in the current block, and a position equal to the rate means the next squeeze must permute
 * first. The four-way form absorbs once and then squeezes whole blocks, continuing from call to
 * call. Bytes enter and leave through a direct byte view of the lanes.
 */
#include "pq/mldsa_fips202.h"

#include <bit>
#include <cstring>

namespace kelvo_monitoring {
namespace {

// Lanes are read and written through byte pointers without swapping. On a big-endian host the
// bytes of a lane would sit in reverse order and the hashes would be wrong.
static_assert(std::endian::native == std::endian::little,
              "the Keccak byte view assumes a little-endian host");

// One constant per round, XORed into lane 0 only; permute takes them in pairs.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// n must be 1 to 63, since n = 0 would shift by 64, which is undefined. The one lane with no
// rotation is therefore used in the round without this call.
inline uint64_t rol(uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }

// One round from the lanes A.. into the lanes E.. (a = x 0, e = 1, i = 2, o = 3, u = 4;
// b = y 0, g = 1, k = 2, m = 3, s = 4): theta, rho and pi folded into the reads, then chi
// and iota per output plane. Lanes 1, 2, 8, 12, 17 and 20 are kept complemented during the
// rounds, which turns most of chi's NOTs into plain AND / OR.
#define KECCAK_ROUND(A, E, rc)                                                      \
  do {                                                                              \
    uint64_t Ca = A##ba ^ A##ga ^ A##ka ^ A##ma ^ A##sa;                            \
    uint64_t Ce = A##be ^ A##ge ^ A##ke ^ A##me ^ A##se;                            \
    uint64_t Ci = A##bi ^ A##gi ^ A##ki ^ A##mi ^ A##si;                            \
    uint64_t Co = A##bo ^ A##go ^ A##ko ^ A##mo ^ A##so;                            \
    uint64_t Cu = A##bu ^ A##gu ^ A##ku ^ A##mu ^ A##su;                            \
    uint64_t Da = Cu ^ rol(Ce, 1);                                                  \
    uint64_t De = Ca ^ rol(Ci, 1);                                                  \
    uint64_t Di = Ce ^ rol(Co, 1);                                                  \
    uint64_t Do = Ci ^ rol(Cu, 1);                                                  \
    uint64_t Du = Co ^ rol(Ca, 1);                                                  \
    uint64_t B0, B1, B2, B3, B4;                                                    \
    B0 = A##ba ^ Da;                                                                \
    B1 = rol(A##ge ^ De, 44);                                                       \
    B2 = rol(A##ki ^ Di, 43);                                                       \
    B3 = rol(A##mo ^ Do, 21);                                                       \
    B4 = rol(A##su ^ Du, 14);                                                       \
    E##ba = B0 ^ (B1 | B2) ^ (rc);                                                  \
    E##be = B1 ^ (~B2 | B3);                                                        \
    E##bi = B2 ^ (B3 & B4);                                                         \
    E##bo = B3 ^ (B4 | B0);                                                         \
    E##bu = B4 ^ (B0 & B1);                                                         \
    B0 = rol(A##bo ^ Do, 28);                                                       \
    B1 = rol(A##gu ^ Du, 20);                                                       \
    B2 = rol(A##ka ^ Da, 3);                                                        \
    B3 = rol(A##me ^ De, 45);                                                       \
    B4 = rol(A##si ^ Di, 61);                                                       \
    E##ga = B0 ^ (B1 | B2);                                                         \
    E##ge = B1 ^ (B2 & B3);                                                         \
    E##gi = B2 ^ (B3 | ~B4);                                                        \
    E##go = B3 ^ (B4 | B0);                                                         \
    E##gu = B4 ^ (B0 & B1);                                                         \
    B0 = rol(A##be ^ De, 1);                                                        \
    B1 = rol(A##gi ^ Di, 6);                                                        \
    B2 = rol(A##ko ^ Do, 25);                                                       \
    B3 = rol(A##mu ^ Du, 8);                                                        \
    B4 = rol(A##sa ^ Da, 18);                                                       \
    E##ka = B0 ^ (B1 | B2);                                                         \
    E##ke = B1 ^ (B2 & B3);                                                         \
    E##ki = B2 ^ (~B3 & B4);                                                        \
    E##ko = ~B3 ^ (B4 | B0);                                                        \
    E##ku = B4 ^ (B0 & B1);                                                         \
    B0 = rol(A##bu ^ Du, 27);                                                       \
    B1 = rol(A##ga ^ Da, 36);                                                       \
    B2 = rol(A##ke ^ De, 10);                                                       \
    B3 = rol(A##mi ^ Di, 15);                                                       \
    B4 = rol(A##so ^ Do, 56);                                                       \
    E##ma = B0 ^ (B1 & B2);                                                         \
    E##me = B1 ^ (B2 | B3);                                                         \
    E##mi = B2 ^ (~B3 | B4);                                                        \
    E##mo = ~B3 ^ (B4 & B0);                                                        \
    E##mu = B4 ^ (B0 | B1);                                                         \
    B0 = rol(A##bi ^ Di, 62);                                                       \
    B1 = rol(A##go ^ Do, 55);                                                       \
    B2 = rol(A##ku ^ Du, 39);                                                       \
    B3 = rol(A##ma ^ Da, 41);                                                       \
    B4 = rol(A##se ^ De, 2);                                                        \
    E##sa = B0 ^ (~B1 & B2);                                                        \
    E##se = ~B1 ^ (B2 | B3);                                                        \
    E##si = B2 ^ (B3 & B4);                                                         \
    E##so = B3 ^ (B4 | B0);                                                         \
    E##su = B4 ^ (B0 & B1);                                                         \
  } while (0)

// Runs the 24 rounds on local copies of the lanes and writes them back at the end, so the array
// holds a consistent state only before and after the call.
void permute(uint64_t* s) {
  // Lane (x, y) sits at index x + 5y: Abe (x = 1, y = 0) is s[1], and Aki (x = 2, y = 2) is s[12].
  uint64_t Aba = s[0], Abe = s[1], Abi = s[2], Abo = s[3], Abu = s[4];
  uint64_t Aga = s[5], Age = s[6], Agi = s[7], Ago = s[8], Agu = s[9];
  uint64_t Aka = s[10], Ake = s[11], Aki = s[12], Ako = s[13], Aku = s[14];
  uint64_t Ama = s[15], Ame = s[16], Ami = s[17], Amo = s[18], Amu = s[19];
  uint64_t Asa = s[20], Ase = s[21], Asi = s[22], Aso = s[23], Asu = s[24];
  uint64_t Eba, Ebe, Ebi, Ebo, Ebu, Ega, Ege, Egi, Ego, Egu, Eka, Eke, Eki, Eko, Eku;
  uint64_t Ema, Eme, Emi, Emo, Emu, Esa, Ese, Esi, Eso, Esu;
  // Puts the lanes into the complemented form the rounds expect. The same six are flipped back
  // after the last round, so callers only ever see plain lanes.
  Abe = ~Abe, Abi = ~Abi, Ago = ~Ago, Aki = ~Aki, Ami = ~Ami, Asa = ~Asa;
  // Two rounds per pass, from A to E and back to A, avoid copying lanes between rounds. As 24 is
  // even, the final state ends up in A.
  for (unsigned round = 0; round < 24; round += 2) {
    KECCAK_ROUND(A, E, kRoundConstants[round]);
    KECCAK_ROUND(E, A, kRoundConstants[round + 1]);
  }
  Abe = ~Abe, Abi = ~Abi, Ago = ~Ago, Aki = ~Aki, Ami = ~Ami, Asa = ~Asa;
  s[0] = Aba, s[1] = Abe, s[2] = Abi, s[3] = Abo, s[4] = Abu;
  s[5] = Aga, s[6] = Age, s[7] = Agi, s[8] = Ago, s[9] = Agu;
  s[10] = Aka, s[11] = Ake, s[12] = Aki, s[13] = Ako, s[14] = Aku;
  s[15] = Ama, s[16] = Ame, s[17] = Ami, s[18] = Amo, s[19] = Amu;
  s[20] = Asa, s[21] = Ase, s[22] = Asi, s[23] = Aso, s[24] = Asu;
}

#undef KECCAK_ROUND

// XOR bytes into the byte view: leading bytes up to a lane boundary, whole lanes, tail.
void xorBytes(uint64_t* s, const uint8_t* in, uint32_t offset, uint32_t length) {
  // offset + length must stay within the 200 state bytes, which is not checked. For offset 5 and
  // length 30, 3 single bytes reach the lane boundary at 8, one 16-byte step reaches 24, one
  // 8-byte step reaches 32, and 3 tail bytes finish.
  auto* view = reinterpret_cast<uint8_t*>(s);
  while (length > 0 && (offset & 7) != 0) {
    view[offset++] ^= *in++;
    --length;
  }
  // The offset is a multiple of 8 here unless the length has already run out, in which case none
  // of the steps below execute.
  uint64_t* lane = s + offset / 8;
  while (length >= 16) {
    uint64_t w[2];
    // Copied through a local because the input may not be aligned for 64-bit reads.
    std::memcpy(w, in, 16);
    lane[0] ^= w[0];
    lane[1] ^= w[1];
    lane += 2;
    in += 16;
    // The offset must advance together with the lane pointer, because the tail loop indexes the
    // byte view with it.
    offset += 16;
    length -= 16;
  }
  if (length >= 8) {
    uint64_t w;
    std::memcpy(&w, in, 8);
    *lane ^= w;
    in += 8;
    offset += 8;
    length -= 8;
  }
  while (length > 0) {
    view[offset++] ^= *in++;
    --length;
  }
}

void extractBytes(const uint64_t* s, uint8_t* out, uint32_t offset, uint32_t length) {
  // Leaves the state unchanged, so the same bytes can be read again until the next permutation.
  // The length test keeps a zero-length request away from memcpy.
  if (length > 0) std::memcpy(out, reinterpret_cast<const uint8_t*>(s) + offset, length);
}

// Absorb-once at the given rate: zero, absorb whole blocks (permuting each), XOR the
// tail, the domain byte after it and 0x80 at the last byte of the block.
void absorbOnce(uint64_t* s, uint32_t rate, const uint8_t* in, size_t inlen, uint8_t domain) {
  // Clearing here means earlier contents of the state do not matter and no separate initialisation
  // is needed.
  std::memset(s, 0, 25 * sizeof(uint64_t));
  // An input of exactly one rate is permuted here and leaves an empty tail, so the padding then
  // goes into a block of its own.
  while (inlen >= rate) {
    xorBytes(s, in, 0, rate);
    permute(s);
    in += rate;
    inlen -= rate;
  }
  xorBytes(s, in, 0, static_cast<uint32_t>(inlen));
  // The loop leaves inlen below rate, so this index stays inside the block. With inlen = rate - 1
  // both padding bytes fall on the same position, and XOR merges 0x1F and 0x80 into 0x9F where an
  // assignment would lose one.
  reinterpret_cast<uint8_t*>(s)[inlen] ^= domain;
  // The padded block is deliberately left unpermuted, because squeezing permutes before it reads.
  reinterpret_cast<uint8_t*>(s)[rate - 1] ^= 0x80;
}

// Overwrites memory in a way the compiler may not drop.
void wipe(void* p, size_t n) {
  std::memset(p, 0, n);
  // The empty assembly takes the pointer and declares that memory may be touched, so the compiler
  // must assume the zeros are read.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Incremental absorb with position p: fill and permute whole blocks, keep p < rate.
void absorbIncremental(uint64_t* s, uint32_t* pos, uint32_t rate, const uint8_t* in,
                       size_t inlen) {
  // With rate 136, position 100 and 50 input bytes, 36 bytes complete the block, the state is
  // permuted and the other 14 leave the position at 14. Splitting the input differently gives the
  // same state.
  uint32_t p = *pos;
  // The test includes equality so that a full block is permuted at once. The position thus stays
  // below rate, and finalizing always has a free byte for its padding.
  while (inlen >= rate - p) {
    xorBytes(s, in, p, rate - p);
    permute(s);
    in += rate - p;
    inlen -= rate - p;
    p = 0;
  }
  // The remainder is smaller than the space left in the block, so the narrowing cast loses
  // nothing.
  xorBytes(s, in, p, static_cast<uint32_t>(inlen));
  *pos = p + static_cast<uint32_t>(inlen);
}

// Must run once, after the last absorb and before the first squeeze. Setting the position to rate
// marks the block as full, which makes the first squeeze permute the padded state before any byte
// is output.
void finalizeIncremental(uint64_t* s, uint32_t* pos, uint32_t rate) {
  // 0x1F carries the SHAKE suffix bits and the first padding bit; 0x80 at the end of the block is
  // the last padding bit. XOR keeps both if they share a byte.
  reinterpret_cast<uint8_t*>(s)[*pos] ^= 0x1F;
  reinterpret_cast<uint8_t*>(s)[rate - 1] ^= 0x80;
  *pos = rate;
}

void squeezeIncremental(uint8_t* out, size_t outlen, uint64_t* s, uint32_t* pos,
                        uint32_t rate) {
  // Resumes where the previous call stopped, so two requests of 10 bytes equal one of 20. Asking
  // for 200 bytes at rate 136 right after finalizing permutes, copies 136, permutes again, copies
  // 64 and leaves the position at 64.
  uint32_t p = *pos;
  while (outlen > 0) {
    // The permutation is put off until more output is wanted, so a request ending exactly on a
    // block boundary costs no extra one.
    if (p == rate) {
      permute(s);
      p = 0;
    }
    uint32_t n = rate - p;
    if (n > outlen) n = static_cast<uint32_t>(outlen);
    extractBytes(s, out, p, n);
    out += n;
    outlen -= n;
    p += n;
  }
  *pos = p;
}

// The four states start at lanes 0, 25, 50 and 75. The inputs share one length but are otherwise
// independent, and stream i gives the same output as a single SHAKE over input i.
void absorbOnceX4(uint64_t* s, uint32_t rate, const uint8_t* in0, const uint8_t* in1,
                  const uint8_t* in2, const uint8_t* in3, size_t inlen) {
  absorbOnce(s, rate, in0, inlen, 0x1F);
  absorbOnce(s + 25, rate, in1, inlen, 0x1F);
  absorbOnce(s + 50, rate, in2, inlen, 0x1F);
  absorbOnce(s + 75, rate, in3, inlen, 0x1F);
}

// Each output buffer needs nblocks * rate bytes. No position within a block is kept, so a later
// call starts at the next block and a caller must store any bytes it has not used yet.
void squeezeBlocksX4(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                     size_t nblocks, uint64_t* s, uint32_t rate) {
  while (nblocks-- > 0) {
    // Permuting before extraction matches absorbOnce, which leaves its last block unpermuted, and
    // also moves on from the block a previous call read last.
    mldsaKeccakF1600x4(s);
    mldsaKeccakExtractBytesX4(s, out0, out1, out2, out3, 0, rate);
    out0 += rate;
    out1 += rate;
    out2 += rate;
    out3 += rate;
  }
}

}  // namespace

void mldsaKeccakF1600(uint64_t* state) { permute(state); }

// state must hold 100 lanes. The four permutations run one after another and share nothing, so the
// result equals four single calls.
void mldsaKeccakF1600x4(uint64_t* state) {
  permute(state);
  permute(state + 25);
  permute(state + 50);
  permute(state + 75);
}

// Does not permute or track a position; the caller decides when a block is full and keeps offset +
// length within the state.
void mldsaKeccakXorBytes(uint64_t* state, const uint8_t* in, uint32_t offset, uint32_t length) {
  xorBytes(state, in, offset, length);
}

void mldsaKeccakExtractBytes(const uint64_t* state, uint8_t* out, uint32_t offset,
                             uint32_t length) {
  extractBytes(state, out, offset, length);
}

// One offset and length serve all four states, so the inputs must advance in step.
void mldsaKeccakXorBytesX4(uint64_t* state, const uint8_t* in0, const uint8_t* in1,
                           const uint8_t* in2, const uint8_t* in3, uint32_t offset,
                           uint32_t length) {
  xorBytes(state, in0, offset, length);
  xorBytes(state + 25, in1, offset, length);
  xorBytes(state + 50, in2, offset, length);
  xorBytes(state + 75, in3, offset, length);
}

// Reads the same byte range from each state into its own buffer and changes none of them.
void mldsaKeccakExtractBytesX4(const uint64_t* state, uint8_t* out0, uint8_t* out1,
                               uint8_t* out2, uint8_t* out3, uint32_t offset, uint32_t length) {
  extractBytes(state, out0, offset, length);
  extractBytes(state + 25, out1, offset, length);
  extractBytes(state + 50, out2, offset, length);
  extractBytes(state + 75, out3, offset, length);
}

// Needed before the first absorb, since absorbing XORs into whatever the state already holds.
void mldsaShake128Init(mldsaShake128Ctx* ctx) {
  std::memset(ctx->s, 0, sizeof ctx->s);
  ctx->pos = 0;
}

// May be called repeatedly; how the input is divided among the calls does not affect the output.
void mldsaShake128Absorb(mldsaShake128Ctx* ctx, const uint8_t* in, size_t inlen) {
  absorbIncremental(ctx->s, &ctx->pos, kMldsaShake128Rate, in, inlen);
}

void mldsaShake128Finalize(mldsaShake128Ctx* ctx) {
  finalizeIncremental(ctx->s, &ctx->pos, kMldsaShake128Rate);
}

void mldsaShake128Squeeze(uint8_t* out, size_t outlen, mldsaShake128Ctx* ctx) {
  squeezeIncremental(out, outlen, ctx->s, &ctx->pos, kMldsaShake128Rate);
}

// Clears the position along with the lanes, because the state may still reflect secret input.
void mldsaShake128Release(mldsaShake128Ctx* ctx) { wipe(ctx, sizeof *ctx); }

void mldsaShake256Init(mldsaShake256Ctx* ctx) {
  std::memset(ctx->s, 0, sizeof ctx->s);
  ctx->pos = 0;
}

// Differs from the SHAKE128 path only in its rate, which also sets where blocks end and padding
// goes, so the two context kinds must not be mixed.
void mldsaShake256Absorb(mldsaShake256Ctx* ctx, const uint8_t* in, size_t inlen) {
  absorbIncremental(ctx->s, &ctx->pos, kMldsaShake256Rate, in, inlen);
}

void mldsaShake256Finalize(mldsaShake256Ctx* ctx) {
  finalizeIncremental(ctx->s, &ctx->pos, kMldsaShake256Rate);
}

void mldsaShake256Squeeze(uint8_t* out, size_t outlen, mldsaShake256Ctx* ctx) {
  squeezeIncremental(out, outlen, ctx->s, &ctx->pos, kMldsaShake256Rate);
}

void mldsaShake256Release(mldsaShake256Ctx* ctx) { wipe(ctx, sizeof *ctx); }

// Nothing to prepare, since absorbing clears the four states itself. The context holds no defined
// contents until then.
void mldsaShake128x4Init(mldsaShake128x4Ctx*) {}

void mldsaShake128x4AbsorbOnce(mldsaShake128x4Ctx* ctx, const uint8_t* in0, const uint8_t* in1,
                               const uint8_t* in2, const uint8_t* in3, size_t inlen) {
  absorbOnceX4(ctx->s, kMldsaShake128Rate, in0, in1, in2, in3, inlen);
}

// Must follow an absorb. Repeated calls continue the four streams, which lets a caller fetch more
// blocks when the first ones are not enough.
void mldsaShake128x4SqueezeBlocks(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                                  size_t nblocks, mldsaShake128x4Ctx* ctx) {
  squeezeBlocksX4(out0, out1, out2, out3, nblocks, ctx->s, kMldsaShake128Rate);
}

void mldsaShake128x4Release(mldsaShake128x4Ctx* ctx) { wipe(ctx, sizeof *ctx); }

void mldsaShake256x4Init(mldsaShake256x4Ctx*) {}

// Starts afresh on each call, so input cannot be added in pieces as with the incremental context.
void mldsaShake256x4AbsorbOnce(mldsaShake256x4Ctx* ctx, const uint8_t* in0, const uint8_t* in1,
                               const uint8_t* in2, const uint8_t* in3, size_t inlen) {
  absorbOnceX4(ctx->s, kMldsaShake256Rate, in0, in1, in2, in3, inlen);
}

void mldsaShake256x4SqueezeBlocks(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                                  size_t nblocks, mldsaShake256x4Ctx* ctx) {
  squeezeBlocksX4(out0, out1, out2, out3, nblocks, ctx->s, kMldsaShake256Rate);
}

void mldsaShake256x4Release(mldsaShake256x4Ctx* ctx) { wipe(ctx, sizeof *ctx); }

// The input is fully absorbed before any output is written, so out may overlap in. With inlen 0
// the input pointer is never read, and the result is the hash of the empty string.
void mldsaShake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
  mldsaShake256Ctx ctx;
  mldsaShake256Init(&ctx);
  mldsaShake256Absorb(&ctx, in, inlen);
  mldsaShake256Finalize(&ctx);
  mldsaShake256Squeeze(out, outlen, &ctx);
  // The state could be used to produce further output or, being invertible, to work back towards
  // the input, so it is wiped before returning.
  mldsaShake256Release(&ctx);
}

}  // namespace kelvo_monitoring
