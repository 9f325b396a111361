/*
 * Does the arithmetic modulo 3329 on 256-coefficient polynomials, their byte encodings and their
 * sampling from seeds. Coefficients are signed 16-bit values that additions and the forward NTT
 * leave unreduced, so callers must run mlkemPolyReduce before packing or compressing. Products go
 * through mlkemPolyNtt, a multiplication cache built from the second operand, and the accumulating
 * base multiplication, whose stray factor 2^-16 is removed by either mlkemPolyInvNttToMont or
 * mlkemPolyToMont. Samplers expand a seed with SHAKE and turn the bytes into uniform or small
 * coefficients.
 */
#include "pq/mlkem_poly.h"

#include <cstring>

#include "pq/constant_time.h"
#include "pq/mlkem_fips202.h"

namespace kelvo_monitoring {

// The forward NTT reads entries 1 to 127 upwards and the inverse reads them downwards, so the
// order is part of both algorithms. Entries 64 to 127 also serve the multiplication cache. The
// extern declaration in the header gives this const array external linkage.
const int16_t mlkemZetas[128] = {
    -1044, -758, -359, -1517, 1493, 1422, 287, 202,
    -171, 622, 1577, 182, 962, -1202, -1474, 1468,
    573, -1325, 264, 383, -829, 1458, -1602, -130,
    -681, 1017, 732, 608, -1542, 411, -205, -1571,
    1223, 652, -552, 1015, -1293, 1491, -282, -1544,
    516, -8, -320, -666, -1618, -1162, 126, 1469,
    -853, -90, -271, 830, 107, -1421, -247, -951,
    -398, 961, -1508, -725, 448, -1065, 677, -1275,
    -1103, 430, 555, 843, -1251, 871, 1550, 105,
    422, 587, 177, -235, -291, -460, 1574, 1653,
    -246, 778, 1159, -147, -777, 1483, -602, 1119,
    -1590, 644, -872, 349, 418, 329, -156, -75,
    817, 1097, 603, 610, 1322, -1285, -1465, 384,
    -1215, -136, 1218, -1335, -874, 220, -1187, -1659,
    -1185, -1530, -1278, 794, -1510, -854, -870, 478,
    -108, -308, 996, 991, 958, -1460, 1522, 1628,
};

namespace {

constexpr int16_t kQinv = -3327;  // q^-1 mod 2^16, signed
constexpr int16_t kMontSquare = 1353;  // 2^32 mod q
constexpr int16_t kInvNttFactor = 1441;  // 2^32 / 128 mod q
// 504 bytes give 336 candidates, of which about 273 are accepted on average, so a further squeeze
// is seldom needed.
constexpr size_t kRejUniformFirstBlocks = 3;  // 504 bytes

// Returns a value congruent to a * 2^-16 mod q. t is chosen so that a - t * q is divisible by
// 2^16, which makes the shift exact: a = 1 gives t = -3327, then 1 + 3327 * 3329 = 11075584, and
// the result is 169. The product for t is formed unsigned because it may wrap.
inline int16_t montgomeryReduce(int32_t a) {
  int16_t t = static_cast<int16_t>(static_cast<uint32_t>(a) *
                                   static_cast<uint32_t>(static_cast<uint16_t>(kQinv)));
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kMlkemQ) >> 16);
}

inline int16_t fqmul(int16_t a, int16_t b) {
  return montgomeryReduce(static_cast<int32_t>(a) * b);
}

// Returns the representative nearest zero, in -1664..1664, by subtracting the rounded quotient
// times q: 1664 stays, while 1665 gives t = 1 and becomes -1664.
inline int16_t barrettReduce(int16_t a) {
  constexpr int32_t v = 20159;  // round(2^26 / q)
  int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kMlkemQ);
}

// Computes round(16 * x / q) mod 16 in fixed point with 28 fraction bits, without a division. x
// must be in 0..3328. The top of the range wraps to zero: 3328 rounds to 16 and the mask makes it
// 0, and the 32-bit overflow of that sum does no harm because it drops a multiple of 16.
inline uint32_t compress4(int16_t x) {
  return ((static_cast<uint32_t>(x) * 1290160u + (1u << 27)) >> 28) & 15u;
}

// Same scheme with 10 result bits and 33 fraction bits; the product no longer fits 32 bits, hence
// the 64-bit arithmetic.
inline uint32_t compress10(int16_t x) {
  return static_cast<uint32_t>(
      ((static_cast<uint64_t>(static_cast<uint16_t>(x)) * 2642263040ULL + (1ULL << 32)) >> 33) &
      0x3FF);
}

// Rounds 2 * x / q to a bit: 833..2496 give 1, and the values on either side, which lie closer to
// 0 mod q, give 0.
inline uint32_t compress1(int16_t x) {
  return ((static_cast<uint32_t>(x) * 1290168u + (1u << 30)) >> 31) & 1u;
}

// Appends accepted candidates below q; returns the new count.
unsigned rejUniform(int16_t* r, unsigned ctr, const uint8_t* buf, size_t buflen) {
  size_t pos = 0;
  while (ctr < static_cast<unsigned>(kMlkemN) && pos + 3 <= buflen) {
    uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kMlkemQ) r[ctr++] = static_cast<int16_t>(d1);
    // The count is tested again because d1 may just have filled the last slot.
    if (ctr < static_cast<unsigned>(kMlkemN) && d2 < kMlkemQ) r[ctr++] = static_cast<int16_t>(d2);
  }
  return ctr;
}

}  // namespace

void mlkemPolyReduce(mlkemPoly* r) {
  for (int i = 0; i < kMlkemN; ++i) {
    int16_t t = barrettReduce(r->coeffs[i]);
    // The sign shift yields all ones for a negative t, so q is added just then and the result lies
    // in 0..3328.
    r->coeffs[i] = static_cast<int16_t>(t + ((t >> 15) & kMlkemQ));
  }
}

void mlkemPolyToMont(mlkemPoly* r) {
  for (int i = 0; i < kMlkemN; ++i) r->coeffs[i] = fqmul(r->coeffs[i], kMontSquare);
}

void mlkemPolyAdd(mlkemPoly* r, const mlkemPoly* b) {
  for (int i = 0; i < kMlkemN; ++i) r->coeffs[i] = static_cast<int16_t>(r->coeffs[i] + b->coeffs[i]);
}

void mlkemPolySub(mlkemPoly* r, const mlkemPoly* b) {
  for (int i = 0; i < kMlkemN; ++i) r->coeffs[i] = static_cast<int16_t>(r->coeffs[i] - b->coeffs[i]);
}

// Seven in-place layers that stop at blocks of two, leaving 128 coefficient pairs instead of 256
// separate values. The table entries carry a factor 2^16 that fqmul removes, so the scale is
// unchanged. Nothing is reduced between layers: each adds less than q in magnitude, so input
// within q in magnitude stays below 8 * 3329 = 26632 and fits int16_t.
void mlkemPolyNtt(mlkemPoly* p) {
  int16_t* r = p->coeffs;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      int16_t zeta = mlkemZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
}

void mlkemPolyInvNttToMont(mlkemPoly* p) {
  int16_t* r = p->coeffs;
  // Scaling first does two jobs. It undoes the factor 128 of the seven layers and leaves an extra
  // 2^16, and it shrinks any int16_t input below q in magnitude, so the sums below cannot
  // overflow.
  for (int j = 0; j < kMlkemN; ++j) r[j] = fqmul(r[j], kInvNttFactor);
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      int16_t zeta = mlkemZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        int16_t t = r[j];
        r[j] = barrettReduce(static_cast<int16_t>(t + r[j + len]));
        // The later value minus the earlier one, not the reverse: the table read backwards gives
        // the negated inverse factors, and this order cancels the sign.
        r[j + len] = fqmul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
}

// Stores the odd coefficient of each pair times that pair's zeta, the factor the base
// multiplication needs for its even result. Neighbouring pairs use the same zeta with opposite
// signs, so 64 entries cover 128 pairs.
void mlkemPolyMulcacheCompute(mlkemPolyMulcache* x, const mlkemPoly* a) {
  for (int i = 0; i < 64; ++i) {
    int16_t z = mlkemZetas[64 + i];
    x->coeffs[2 * i] = fqmul(a->coeffs[4 * i + 1], z);
    x->coeffs[2 * i + 1] = fqmul(a->coeffs[4 * i + 3], static_cast<int16_t>(-z));
  }
}

// Packs two 12-bit values into three bytes, low bits first: 0xABC and 0x123 become BC 3A 12.
// Coefficients must already be in 0..3328, since higher or sign bits would spill into the
// neighbour or be lost.
void mlkemPolyToBytes(uint8_t r[384], const mlkemPoly* a) {
  for (int i = 0; i < kMlkemN / 2; ++i) {
    uint16_t t0 = static_cast<uint16_t>(a->coeffs[2 * i]);
    uint16_t t1 = static_cast<uint16_t>(a->coeffs[2 * i + 1]);
    r[3 * i] = static_cast<uint8_t>(t0);
    r[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    r[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

// Does not reduce, so the results range over 0..4095; mlkemCheckPk relies on this to notice values
// of 3329 and above.
void mlkemPolyFromBytes(mlkemPoly* r, const uint8_t a[384]) {
  for (int i = 0; i < kMlkemN / 2; ++i) {
    r->coeffs[2 * i] = static_cast<int16_t>((a[3 * i] | (a[3 * i + 1] << 8)) & 0xFFF);
    r->coeffs[2 * i + 1] = static_cast<int16_t>(((a[3 * i + 1] >> 4) | (a[3 * i + 2] << 4)) & 0xFFF);
  }
}

void mlkemPolyCompressDu(uint8_t r[320], const mlkemPoly* a) {
  for (int i = 0; i < kMlkemN / 4; ++i) {
    uint32_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = compress10(a->coeffs[4 * i + j]);
    r[5 * i] = static_cast<uint8_t>(t[0]);
    r[5 * i + 1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    r[5 * i + 2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    r[5 * i + 3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    r[5 * i + 4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

void mlkemPolyDecompressDu(mlkemPoly* r, const uint8_t a[320]) {
  for (int i = 0; i < kMlkemN / 4; ++i) {
    const uint8_t* b = a + 5 * i;
    uint32_t t[4] = {
        (b[0] | (static_cast<uint32_t>(b[1]) << 8)) & 0x3FF,
        ((b[1] >> 2) | (static_cast<uint32_t>(b[2]) << 6)) & 0x3FF,
        ((b[2] >> 4) | (static_cast<uint32_t>(b[3]) << 4)) & 0x3FF,
        ((b[3] >> 6) | (static_cast<uint32_t>(b[4]) << 2)) & 0x3FF,
    };
    // Adding 512 before the shift rounds t * q / 1024 to the nearest integer; 1023 gives 3326, so
    // results stay below q.
    for (int j = 0; j < 4; ++j) r->coeffs[4 * i + j] = static_cast<int16_t>((t[j] * kMlkemQ + 512) >> 10);
  }
}

void mlkemPolyCompressDv(uint8_t r[128], const mlkemPoly* a) {
  for (int i = 0; i < kMlkemN / 2; ++i) {
    r[i] = static_cast<uint8_t>(compress4(a->coeffs[2 * i]) | (compress4(a->coeffs[2 * i + 1]) << 4));
  }
}

void mlkemPolyDecompressDv(mlkemPoly* r, const uint8_t a[128]) {
  for (int i = 0; i < kMlkemN / 2; ++i) {
    r->coeffs[2 * i] = static_cast<int16_t>(((a[i] & 15) * kMlkemQ + 8) >> 4);
    r->coeffs[2 * i + 1] = static_cast<int16_t>(((a[i] >> 4) * kMlkemQ + 8) >> 4);
  }
}

void mlkemPolyToMsg(uint8_t msg[32], const mlkemPoly* a) {
  for (int i = 0; i < 32; ++i) {
    uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= compress1(a->coeffs[8 * i + j]) << j;
    msg[i] = static_cast<uint8_t>(byte);
  }
}

void mlkemPolyFromMsg(mlkemPoly* r, const uint8_t msg[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
      // A set bit becomes 1665, about q / 2 and so the farthest from 0 mod q; a clear bit becomes
      // 0. The mask avoids a branch on the message bit.
      r->coeffs[8 * i + j] = static_cast<int16_t>(mask & ((kMlkemQ + 1) / 2));
    }
  }
}

void mlkemPolyCbd2(mlkemPoly* r, const uint8_t buf[128]) {
  for (int t = 0; t < kMlkemN / 8; ++t) {
    uint32_t w = buf[4 * t] | (static_cast<uint32_t>(buf[4 * t + 1]) << 8) |
                 (static_cast<uint32_t>(buf[4 * t + 2]) << 16) |
                 (static_cast<uint32_t>(buf[4 * t + 3]) << 24);
    // Adds neighbouring bits, so each 2-bit field of d holds a count of 0 to 2. A coefficient is
    // the difference of two such counts, in -2..2: the nibble 0111 gives a = 2, b = 1 and the
    // value 1.
    uint32_t d = (w & 0x55555555u) + ((w >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      r->coeffs[8 * t + j] = static_cast<int16_t>(a - b);
    }
  }
}

void mlkemPolyvecReduce(mlkemPolyvec* r) {
  for (auto& p : r->vec) mlkemPolyReduce(&p);
}
void mlkemPolyvecToMont(mlkemPolyvec* r) {
  for (auto& p : r->vec) mlkemPolyToMont(&p);
}
void mlkemPolyvecAdd(mlkemPolyvec* r, const mlkemPolyvec* b) {
  for (int i = 0; i < kMlkemK; ++i) mlkemPolyAdd(&r->vec[i], &b->vec[i]);
}
void mlkemPolyvecNtt(mlkemPolyvec* r) {
  for (auto& p : r->vec) mlkemPolyNtt(&p);
}
void mlkemPolyvecInvNttToMont(mlkemPolyvec* r) {
  for (auto& p : r->vec) mlkemPolyInvNttToMont(&p);
}
void mlkemPolyvecMulcacheCompute(mlkemPolyvecMulcache* x, const mlkemPolyvec* a) {
  for (int i = 0; i < kMlkemK; ++i) mlkemPolyMulcacheCompute(&x->vec[i], &a->vec[i]);
}
void mlkemPolyvecToBytes(uint8_t r[1152], const mlkemPolyvec* a) {
  for (int i = 0; i < kMlkemK; ++i) mlkemPolyToBytes(r + i * kMlkemPolyBytes, &a->vec[i]);
}
void mlkemPolyvecFromBytes(mlkemPolyvec* r, const uint8_t a[1152]) {
  for (int i = 0; i < kMlkemK; ++i) mlkemPolyFromBytes(&r->vec[i], a + i * kMlkemPolyBytes);
}
void mlkemPolyvecCompressDu(uint8_t r[960], const mlkemPolyvec* a) {
  for (int i = 0; i < kMlkemK; ++i) mlkemPolyCompressDu(r + i * kMlkemPolyCompressedBytesDu, &a->vec[i]);
}
void mlkemPolyvecDecompressDu(mlkemPolyvec* r, const uint8_t a[960]) {
  for (int i = 0; i < kMlkemK; ++i) mlkemPolyDecompressDu(&r->vec[i], a + i * kMlkemPolyCompressedBytesDu);
}

// Multiplies matching pairs as degree-one polynomials modulo X^2 - zeta and sums over the three
// vector entries. bCache must have been computed from this same b. The sums stay in 32 bits with a
// single reduction at the end: with a up to 4095 and b below 26632 in magnitude they remain under
// 2^31.
void mlkemPolyvecBasemulAccCached(mlkemPoly* r, const mlkemPolyvec* a, const mlkemPolyvec* b,
                                  const mlkemPolyvecMulcache* bCache) {
  for (int m = 0; m < kMlkemN / 2; ++m) {
    int32_t even = 0;
    int32_t odd = 0;
    for (int j = 0; j < kMlkemK; ++j) {
      int32_t a0 = a->vec[j].coeffs[2 * m];
      int32_t a1 = a->vec[j].coeffs[2 * m + 1];
      even += a0 * b->vec[j].coeffs[2 * m] + a1 * bCache->vec[j].coeffs[m];
      odd += a0 * b->vec[j].coeffs[2 * m + 1] + a1 * b->vec[j].coeffs[2 * m];
    }
    r->coeffs[2 * m] = montgomeryReduce(even);
    r->coeffs[2 * m + 1] = montgomeryReduce(odd);
  }
}

void mlkemRejUniform(mlkemPoly* r, const uint8_t seed[34]) {
  uint8_t buf[kRejUniformFirstBlocks * kMlkemShake128Rate];
  mlkemShake128Ctx ctx;
  mlkemShake128Init(&ctx);
  mlkemShake128AbsorbOnce(&ctx, seed, 34);
  mlkemShake128SqueezeBlocks(buf, kRejUniformFirstBlocks, &ctx);
  unsigned ctr = rejUniform(r->coeffs, 0, buf, sizeof buf);
  // Both 504 and 168 are multiples of 3, so no candidate is split between squeezes.
  while (ctr < static_cast<unsigned>(kMlkemN)) {
    mlkemShake128SqueezeBlocks(buf, 1, &ctx);
    ctr = rejUniform(r->coeffs, ctr, buf, kMlkemShake128Rate);
  }
  mlkemShake128Release(&ctx);
  secureZero(buf, sizeof buf);
}

void mlkemRejUniformX4(mlkemPoly* r0, mlkemPoly* r1, mlkemPoly* r2, mlkemPoly* r3,
                       const uint8_t seed0[34], const uint8_t seed1[34], const uint8_t seed2[34],
                       const uint8_t seed3[34]) {
  uint8_t buf[4][kRejUniformFirstBlocks * kMlkemShake128Rate];
  mlkemShake128x4Ctx ctx;
  mlkemShake128x4Init(&ctx);
  mlkemShake128x4AbsorbOnce(&ctx, seed0, seed1, seed2, seed3, 34);
  mlkemShake128x4SqueezeBlocks(buf[0], buf[1], buf[2], buf[3], kRejUniformFirstBlocks, &ctx);
  mlkemPoly* out[4] = {r0, r1, r2, r3};
  unsigned ctr[4];
  for (int j = 0; j < 4; ++j) ctr[j] = rejUniform(out[j]->coeffs, 0, buf[j], sizeof buf[j]);
  while (ctr[0] < 256 || ctr[1] < 256 || ctr[2] < 256 || ctr[3] < 256) {
    mlkemShake128x4SqueezeBlocks(buf[0], buf[1], buf[2], buf[3], 1, &ctx);
    // The four streams advance together until the slowest is full; for a finished one, rejUniform
    // returns at once and leaves its polynomial alone.
    for (int j = 0; j < 4; ++j) ctr[j] = rejUniform(out[j]->coeffs, ctr[j], buf[j], kMlkemShake128Rate);
  }
  mlkemShake128x4Release(&ctx);
  secureZero(buf, sizeof buf);
}

void mlkemGenMatrix(mlkemPolyvec a[3], const uint8_t rho[32], int transposed) {
  auto entryPoly = [a](int entry) { return &a[entry / kMlkemK].vec[entry % kMlkemK]; };
  uint8_t seeds[4][34];
  for (auto& s : seeds) std::memcpy(s, rho, 32);
  auto setSeed = [&](int slot, int entry) {
    uint8_t i = static_cast<uint8_t>(entry / kMlkemK);
    uint8_t j = static_cast<uint8_t>(entry % kMlkemK);
    // The column index comes first in the seed, and the transposed form swaps the two bytes. Entry
    // 5 is row 1, column 2, so its seed ends in 2, 1, or in 1, 2 when transposed.
    seeds[slot][32] = transposed ? i : j;
    seeds[slot][33] = transposed ? j : i;
  };
  for (int entry = 0; entry < 8; entry += 4) {
    for (int s = 0; s < 4; ++s) setSeed(s, entry + s);
    mlkemRejUniformX4(entryPoly(entry), entryPoly(entry + 1), entryPoly(entry + 2),
                      entryPoly(entry + 3), seeds[0], seeds[1], seeds[2], seeds[3]);
  }
  // Nine entries are two batches of four plus this last one, which reuses slot 0.
  setSeed(0, 8);
  mlkemRejUniform(entryPoly(8), seeds[0]);
  secureZero(seeds, sizeof seeds);
}

void mlkemPolyGetNoiseX4(mlkemPoly* r0, mlkemPoly* r1, mlkemPoly* r2, mlkemPoly* r3,
                         const uint8_t seed[32], uint8_t nonce0, uint8_t nonce1, uint8_t nonce2,
                         uint8_t nonce3) {
  uint8_t in[4][33];
  uint8_t buf[4][128];
  mlkemPoly* out[4] = {r0, r1, r2, r3};
  uint8_t nonces[4] = {nonce0, nonce1, nonce2, nonce3};
  for (int j = 0; j < 4; ++j) {
    if (out[j] == nullptr) continue;
    std::memcpy(in[j], seed, 32);
    in[j][32] = nonces[j];
    mlkemShake256(buf[j], sizeof buf[j], in[j], sizeof in[j]);
    mlkemPolyCbd2(out[j], buf[j]);
  }
  secureZero(in, sizeof in);
  secureZero(buf, sizeof buf);
}

}  // namespace kelvo_monitoring
