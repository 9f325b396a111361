/*
 * Polynomial arithmetic, rounding, bit packing and sampling for ML-DSA-65 on polynomials of 256
 * int32 coefficients modulo q. A product runs through the forward NTT, a pointwise multiply that
 * leaves a factor 2^-32, a reduction, and an inverse NTT whose final scaling cancels that factor.
 * Additions and butterflies let coefficients grow without reducing, so callers must reduce before
 * a range is exceeded and bring values into [0, q) before rounding or packing high parts. Samplers
 * stretch a seed with SHAKE and turn the bytes into coefficients. No state outlives a call;
 * results go to memory the caller owns.
 */
#include "pq/mldsa_poly.h"

#include <cstring>

#include "pq/constant_time.h"
#include "pq/mldsa_fips202.h"

namespace kelvo_monitoring {

// Powers of the 512th root of unity in bit-reversed order, centred around zero and already
// multiplied by 2^32, so one montgomeryReduce of zeta * c yields the plain product. Entry 0 is a
// placeholder: the forward transform reads 1 to 255 and the inverse reads 255 down to 1.
const int32_t mldsaZetas[kMldsaN] = {
    0, 25847, -2608894, -518909, 237124, -777960, -876248, 466468,
    1826347, 2353451, -359251, -2091905, 3119733, -2884855, 3111497, 2680103,
    2725464, 1024112, -1079900, 3585928, -549488, -1119584, 2619752, -2108549,
    -2118186, -3859737, -1399561, -3277672, 1757237, -19422, 4010497, 280005,
    2706023, 95776, 3077325, 3530437, -1661693, -3592148, -2537516, 3915439,
    -3861115, -3043716, 3574422, -2867647, 3539968, -300467, 2348700, -539299,
    -1699267, -1643818, 3505694, -3821735, 3507263, -2140649, -1600420, 3699596,
    811944, 531354, 954230, 3881043, 3900724, -2556880, 2071892, -2797779,
    -3930395, -1528703, -3677745, -3041255, -1452451, 3475950, 2176455, -1585221,
    -1257611, 1939314, -4083598, -1000202, -3190144, -3157330, -3632928, 126922,
    3412210, -983419, 2147896, 2715295, -2967645, -3693493, -411027, -2477047,
    -671102, -1228525, -22981, -1308169, -381987, 1349076, 1852771, -1430430,
    -3343383, 264944, 508951, 3097992, 44288, -1100098, 904516, 3958618,
    -3724342, -8578, 1653064, -3249728, 2389356, -210977, 759969, -1316856,
    189548, -3553272, 3159746, -1851402, -2409325, -177440, 1315589, 1341330,
    1285669, -1584928, -812732, -1439742, -3019102, -3881060, -3628969, 3839961,
    2091667, 3407706, 2316500, 3817976, -3342478, 2244091, -2446433, -3562462,
    266997, 2434439, -1235728, 3513181, -3520352, -3759364, -1197226, -3193378,
    900702, 1859098, 909542, 819034, 495491, -1613174, -43260, -522500,
    -655327, -3122442, 2031748, 3207046, -3556995, -525098, -768622, -3595838,
    342297, 286988, -2437823, 4108315, 3437287, -3342277, 1735879, 203044,
    2842341, 2691481, -2590150, 1265009, 4055324, 1247620, 2486353, 1595974,
    -3767016, 1250494, 2635921, -3548272, -2994039, 1869119, 1903435, -1050970,
    -1333058, 1237275, -3318210, -1430225, -451100, 1312455, 3306115, -1962642,
    -1279661, 1917081, -2546312, -1374803, 1500165, 777191, 2235880, 3406031,
    -542412, -2831860, -1671176, -1846953, -2584293, -3724270, 594136, -3776993,
    -2013608, 2432395, 2454455, -164721, 1957272, 3369112, 185531, -1207385,
    -3183426, 162844, 1616392, 3014001, 810149, 1652634, -3694233, -1799107,
    -3038916, 3523897, 3866901, 269760, 2213111, -975884, 1717735, 472078,
    -426683, 1723600, -1803090, 1910376, -1667432, -1104333, -260646, -3833893,
    -2939036, -2235985, -420899, -2286327, 183443, -976891, 1612842, -3545687,
    -554416, 3919660, -48306, -1362209, 3937738, 1400424, -846154, 1976782,
};

namespace {

constexpr int32_t kQinv = 58728449;  // q^-1 mod 2^32
// One 2^32 is consumed by the Montgomery reduction that applies this factor; the other stays in
// the result to offset an earlier pointwise product.
constexpr int32_t kInvNttFactor = 41978;  // 2^64 / 256 mod q
constexpr size_t kPolyUniformBlocks = 5;  // 840 bytes: 280 candidates
// 272 bytes give 544 nibbles, and 9 of 16 values are accepted, so about 306 coefficients are
// expected and a further block is rarely needed.
constexpr size_t kPolyUniformEtaBlocks = 2;  // 272 bytes
constexpr size_t kPolyUniformGamma1Blocks = 5;  // 680 bytes, 640 used
constexpr size_t kHintOffset = kMldsaCTildeBytes + kMldsaL * kMldsaPolyZPackedBytes;  // 3248

// Returns a value congruent to a * 2^-32 mod q, strictly between -q and q when |a| is below 2^31 *
// q. For example, a = 2^32 has low word 0, so t = 0 and the result is 1.
inline int32_t montgomeryReduce(int64_t a) {
  // Only the low 32 bits matter here, and unsigned arithmetic makes the wrap well defined.
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) *
                                   static_cast<uint32_t>(kQinv));
  // t * q has the same low 32 bits as a, so the difference is a multiple of 2^32 and the shift
  // loses nothing.
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kMldsaQ) >> 32);
}

// Subtracts the rounded quotient a / 2^23 times q, which works because q is just under 2^23. The
// result lies within about 0.75q of zero, not in [0, q). The input must stay below 2^31 - 2^22 or
// the rounding addition overflows. Example: a = 4194304 gives t = 1 and -4186113.
inline int32_t reduce32(int32_t a) {
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kMldsaQ;
}

// The arithmetic shift makes an all-ones mask for negative input, so q is added without a branch:
// -1 becomes 8380416. The result is in [0, q) only if a was already strictly between -q and q.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & kMldsaQ); }

// Little-endian bit stream of 256 values of `bits` bits each.
template <unsigned bits, typename Get>
void packBits(uint8_t* out, Get get) {
  // At most 7 bits are left over between values, so the accumulator never nears 64 bits. get must
  // return nothing above its low `bits` bits, or the excess would be ORed into the next value.
  // Since 256 * bits is divisible by 8, no partial byte remains at the end and exactly 32 * bits
  // bytes are written.
  uint64_t acc = 0;
  unsigned n = 0;
  for (int i = 0; i < kMldsaN; ++i) {
    acc |= static_cast<uint64_t>(get(i)) << n;
    n += bits;
    while (n >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
}

template <unsigned bits, typename Put>
void unpackBits(const uint8_t* in, Put put) {
  uint64_t acc = 0;
  unsigned n = 0;
  for (int i = 0; i < kMldsaN; ++i) {
    // Bytes are fetched only when the current value needs them, so exactly 32 * bits bytes are
    // read and never one past the packed data.
    while (n < bits) {
      acc |= static_cast<uint64_t>(*in++) << n;
      n += 8;
    }
    put(i, static_cast<uint32_t>(acc & ((1u << bits) - 1)));
    acc >>= bits;
    n -= bits;
  }
}

// Appends accepted 23-bit candidates below q; returns the new count.
unsigned rejUniform(int32_t* a, unsigned ctr, const uint8_t* buf, size_t buflen) {
  size_t pos = 0;
  // Stops at 256 coefficients or when fewer than three bytes remain. Both 840 and 168 are
  // multiples of 3, so no partial candidate is lost between squeezes.
  while (ctr < static_cast<unsigned>(kMldsaN) && pos + 3 <= buflen) {
    uint32_t t = buf[pos] | (static_cast<uint32_t>(buf[pos + 1]) << 8) |
                 (static_cast<uint32_t>(buf[pos + 2]) << 16);
    // Clearing the top bit leaves 23 bits, so nearly all candidates fall below q; the others are
    // dropped rather than reduced, which would favour small values.
    t &= 0x7FFFFF;
    pos += 3;
    if (t < static_cast<uint32_t>(kMldsaQ)) a[ctr++] = static_cast<int32_t>(t);
  }
  return ctr;
}

// Turns each byte into up to two coefficients in [-4, 4], low nibble first, skipping nibbles 9 to
// 15 to keep the distribution uniform. Byte 0x90 yields 4 from its low nibble and nothing from its
// high one.
unsigned rejEta(int32_t* a, unsigned ctr, const uint8_t* buf, size_t buflen) {
  size_t pos = 0;
  while (ctr < static_cast<unsigned>(kMldsaN) && pos < buflen) {
    uint32_t t0 = buf[pos] & 0x0F;
    uint32_t t1 = buf[pos++] >> 4;
    if (t0 < 9) a[ctr++] = 4 - static_cast<int32_t>(t0);
    // The count is checked again because the low nibble may just have filled the last slot.
    if (t1 < 9 && ctr < static_cast<unsigned>(kMldsaN)) a[ctr++] = 4 - static_cast<int32_t>(t1);
  }
  return ctr;
}

// Maps each 20-bit value v to 2^19 - v, giving coefficients from -(2^19 - 1) to 2^19. It serves
// both signature decoding and mask sampling, so the two agree on the encoding.
void zUnpack(mldsaPoly* a, const uint8_t* bytes) {
  unpackBits<20>(bytes, [a](int i, uint32_t v) { a->coeffs[i] = (1 << 19) - static_cast<int32_t>(v); });
}

// Writes the nonce low byte first behind a 64-byte seed, so the buffer must hold at least 66
// bytes.
void setNonce(uint8_t* seed, uint16_t nonce) {
  seed[64] = static_cast<uint8_t>(nonce);
  seed[65] = static_cast<uint8_t>(nonce >> 8);
}

}  // namespace

void mldsaPolyReduce(mldsaPoly* a) {
  for (int i = 0; i < kMldsaN; ++i) a->coeffs[i] = reduce32(a->coeffs[i]);
}

void mldsaPolyCaddq(mldsaPoly* a) {
  for (int i = 0; i < kMldsaN; ++i) a->coeffs[i] = caddq(a->coeffs[i]);
}

// The sum is not reduced; callers must keep it within int32 and reduce later.
void mldsaPolyAdd(mldsaPoly* out, const mldsaPoly* other) {
  for (int i = 0; i < kMldsaN; ++i) out->coeffs[i] += other->coeffs[i];
}

void mldsaPolySub(mldsaPoly* out, const mldsaPoly* other) {
  for (int i = 0; i < kMldsaN; ++i) out->coeffs[i] -= other->coeffs[i];
}

// Scales by 2^13 through unsigned to avoid shifting a negative value. For a 10-bit t1 coefficient
// the largest result is 1023 * 8192 = 8380416, which is q - 1.
void mldsaPolyShiftl(mldsaPoly* a) {
  for (int i = 0; i < kMldsaN; ++i) a->coeffs[i] = static_cast<int32_t>(static_cast<uint32_t>(a->coeffs[i]) << kMldsaD);
}

// In-place forward transform with eight layers, from distance 128 down to 1, leaving coefficients
// in bit-reversed order. Each layer can add up to q in magnitude because t is not folded back, so
// inputs below q come out below 9q.
void mldsaPolyNtt(mldsaPoly* a) {
  int32_t* c = a->coeffs;
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      int64_t zeta = mldsaZetas[++k];
      for (unsigned j = start; j < start + len; ++j) {
        int32_t t = montgomeryReduce(zeta * c[j + len]);
        c[j + len] = c[j] - t;
        c[j] = c[j] + t;
      }
    }
  }
}

// Undoes mldsaPolyNtt by walking the layers and the zetas backwards with negated zetas. Sums can
// double in each of the eight layers, so inputs must be below q in magnitude: 256 * q = 2145386752
// still fits in int32. Outputs are below q in magnitude and carry an extra factor 2^32.
void mldsaPolyInvNttToMont(mldsaPoly* a) {
  int32_t* c = a->coeffs;
  unsigned k = 256;
  for (unsigned len = 1; len < 256; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      int64_t zeta = -static_cast<int64_t>(mldsaZetas[--k]);
      for (unsigned j = start; j < start + len; ++j) {
        int32_t t = c[j];
        c[j] = t + c[j + len];
        // Uses the old c[j] saved in t, since the line above has already overwritten it with the
        // sum.
        c[j + len] = montgomeryReduce(zeta * (t - c[j + len]));
      }
    }
  }
  // Divides out the 256 gathered by the layers and leaves the factor 2^32 in the same
  // multiplication.
  for (int j = 0; j < kMldsaN; ++j) c[j] = montgomeryReduce(static_cast<int64_t>(kInvNttFactor) * c[j]);
}

// Both inputs must be in the NTT domain. The result carries 2^-32, which mldsaPolyInvNttToMont
// removes.
void mldsaPolyPointwiseMontgomery(mldsaPoly* out, const mldsaPoly* a, const mldsaPoly* b) {
  for (int i = 0; i < kMldsaN; ++i) {
    out->coeffs[i] = montgomeryReduce(static_cast<int64_t>(a->coeffs[i]) * b->coeffs[i]);
  }
}

namespace {

// Row of five polynomials times v, accumulated in 64 bits and reduced once.
void pointwiseAccRow(mldsaPoly* out, const mldsaPoly* row, const mldsaPoly* v) {
  for (int i = 0; i < kMldsaN; ++i) {
    // With row entries in [0, q) and v entries below 9q, five products stay below 45 * q^2, well
    // inside the 2^31 * q (about 256 * q^2) that montgomeryReduce accepts, so one reduction per
    // coefficient is enough.
    int64_t sum = 0;
    for (int j = 0; j < kMldsaL; ++j) sum += static_cast<int64_t>(row[j].coeffs[i]) * v[j].coeffs[i];
    out->coeffs[i] = montgomeryReduce(sum);
  }
}

}  // namespace

void mldsaPolyvecLPointwiseAccMontgomery(mldsaPoly* out, const mldsaPolyvecL* u,
                                         const mldsaPolyvecL* v) {
  pointwiseAccRow(out, u->vec, v->vec);
}

void mldsaMatrixPointwiseMontgomery(mldsaPolyvecK* t, const mldsaPolyMatrix* a,
                                    const mldsaPolyvecL* v) {
  // The matrix is stored row by row, so row i starts at i * kMldsaL; mldsaExpandMatrix fills it in
  // the same order.
  for (int i = 0; i < kMldsaK; ++i) pointwiseAccRow(&t->vec[i], &a->poly[i * kMldsaL], v->vec);
}

void mldsaPolyvecKPointwisePolyMontgomery(mldsaPolyvecK* out, const mldsaPoly* c,
                                          const mldsaPolyvecK* v) {
  for (int i = 0; i < kMldsaK; ++i) mldsaPolyPointwiseMontgomery(&out->vec[i], c, &v->vec[i]);
}

// Splits a in [0, q) into a1 * 2^13 + a0 with a0 in (-4096, 4096], the range mldsaPolyT0Pack can
// encode.
void mldsaPolyPower2Round(mldsaPoly* high, mldsaPoly* low, const mldsaPoly* in) {
  for (int i = 0; i < kMldsaN; ++i) {
    int32_t a = in->coeffs[i];
    // Adding 4095 rather than 4096 sends a tie down: a = 4096 gives a1 = 0 and a0 = 4096, while
    // 4097 gives a1 = 1 and a0 = -4095.
    int32_t a1 = (a + (1 << (kMldsaD - 1)) - 1) >> kMldsaD;
    low->coeffs[i] = a - (a1 << kMldsaD);
    high->coeffs[i] = a1;
  }
}

// Splits each coefficient, which must be in [0, q), into a high part 0 to 15 and a centred
// remainder modulo 2 * gamma2. The input polynomial is overwritten with the remainders.
void mldsaPolyDecompose(mldsaPoly* high, mldsaPoly* a) {
  for (int i = 0; i < kMldsaN; ++i) {
    int32_t x = a->coeffs[i];
    // Rounding up to units of 128 and multiplying by 1025 / 2^22 replaces a division by 2 * gamma2
    // = 523776 = 128 * 4092, so the running time does not depend on the coefficient. For x =
    // 300000 this gives 2344, then a1 = 1 and a0 = -223776.
    int32_t a1 = (x + 127) >> 7;
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    // Values near q round to 16, which wraps to 0. For x = q - 1 the remainder is then q - 1, and
    // the next step subtracts q to make it -1.
    a1 &= 15;
    int32_t a0 = x - a1 * 2 * kMldsaGamma2;
    // The shift yields a full mask exactly when a0 exceeds (q - 1) / 2, so q is subtracted only
    // then.
    a0 -= (((kMldsaQ - 1) / 2 - a0) >> 31) & kMldsaQ;
    high->coeffs[i] = a1;
    a->coeffs[i] = a0;
  }
}

// Marks the coefficients whose low part has left the range that rounding allows and returns how
// many there are, so the caller can compare the total with the hint limit.
unsigned mldsaPolyMakeHint(mldsaPoly* h, const mldsaPoly* low, const mldsaPoly* high) {
  unsigned count = 0;
  for (int i = 0; i < kMldsaN; ++i) {
    int32_t a0 = low->coeffs[i];
    int32_t a1 = high->coeffs[i];
    // A low part of exactly -gamma2 needs no hint when the high part is 0, because that pair
    // arises from the wrap at q; with a1 = 3 it does. The bitwise operators evaluate all terms
    // without branching.
    int32_t bit = static_cast<int32_t>(a0 > kMldsaGamma2) | static_cast<int32_t>(a0 < -kMldsaGamma2) |
                  (static_cast<int32_t>(a0 == -kMldsaGamma2) & static_cast<int32_t>(a1 != 0));
    h->coeffs[i] = bit;
    count += static_cast<unsigned>(bit);
  }
  return count;
}

// Recomputes the high part and, where a hint is set, moves it one step towards the side the
// remainder lies on, modulo 16: 15 goes up to 0 and 0 goes down to 15. A remainder of zero counts
// as the lower side. Working on a copy keeps the input intact.
void mldsaPolyUseHint(mldsaPoly* out, const mldsaPoly* a, const mldsaPoly* h) {
  mldsaPoly low = *a;
  mldsaPoly high;
  mldsaPolyDecompose(&high, &low);
  for (int i = 0; i < kMldsaN; ++i) {
    int32_t a1 = high.coeffs[i];
    if (h->coeffs[i] == 0) {
      out->coeffs[i] = a1;
    } else if (low.coeffs[i] > 0) {
      out->coeffs[i] = (a1 + 1) & 15;
    } else {
      out->coeffs[i] = (a1 - 1) & 15;
    }
  }
}

// Returns -1 if some |coefficient| is at or above bound, otherwise 0, and scans the whole
// polynomial so the position of a failure does not affect timing. Coefficients must be reduced
// first: 2 * x needs |x| below 2^30, and the bound applies to the centred representative.
int mldsaPolyChkNorm(const mldsaPoly* a, int32_t bound) {
  int32_t bad = 0;
  for (int i = 0; i < kMldsaN; ++i) {
    int32_t x = a->coeffs[i];
    int32_t t = x >> 31;
    t = x - (t & 2 * x);  // |x|
    bad |= static_cast<int32_t>(t >= bound);
  }
  return -bad;
}

void mldsaPolyvecLReduce(mldsaPolyvecL* v) {
  for (auto& p : v->vec) mldsaPolyReduce(&p);
}
void mldsaPolyvecKReduce(mldsaPolyvecK* v) {
  for (auto& p : v->vec) mldsaPolyReduce(&p);
}
void mldsaPolyvecKCaddq(mldsaPolyvecK* v) {
  for (auto& p : v->vec) mldsaPolyCaddq(&p);
}
void mldsaPolyvecLNtt(mldsaPolyvecL* v) {
  for (auto& p : v->vec) mldsaPolyNtt(&p);
}
void mldsaPolyvecKNtt(mldsaPolyvecK* v) {
  for (auto& p : v->vec) mldsaPolyNtt(&p);
}
// The limit below q in magnitude holds for each polynomial here, so reduce the vector first if
// sums or unreduced products went into it.
void mldsaPolyvecLInvNttToMont(mldsaPolyvecL* v) {
  for (auto& p : v->vec) mldsaPolyInvNttToMont(&p);
}
void mldsaPolyvecKInvNttToMont(mldsaPolyvecK* v) {
  for (auto& p : v->vec) mldsaPolyInvNttToMont(&p);
}
void mldsaPolyvecKAdd(mldsaPolyvecK* out, const mldsaPolyvecK* other) {
  for (int i = 0; i < kMldsaK; ++i) mldsaPolyAdd(&out->vec[i], &other->vec[i]);
}
void mldsaPolyvecKSub(mldsaPolyvecK* out, const mldsaPolyvecK* other) {
  for (int i = 0; i < kMldsaK; ++i) mldsaPolySub(&out->vec[i], &other->vec[i]);
}
void mldsaPolyvecKShiftl(mldsaPolyvecK* v) {
  for (auto& p : v->vec) mldsaPolyShiftl(&p);
}
// Combines the 0 or -1 of each polynomial with OR, without stopping at the first failure.
int mldsaPolyvecLChkNorm(const mldsaPolyvecL* v, int32_t bound) {
  int r = 0;
  for (const auto& p : v->vec) r |= mldsaPolyChkNorm(&p, bound);
  return r;
}
int mldsaPolyvecKChkNorm(const mldsaPolyvecK* v, int32_t bound) {
  int r = 0;
  for (const auto& p : v->vec) r |= mldsaPolyChkNorm(&p, bound);
  return r;
}

// Expects coefficients from 0 to 1023, as the high output of mldsaPolyPower2Round; four of them
// fill five bytes.
void mldsaPolyT1Pack(uint8_t* bytes, const mldsaPoly* a) {
  packBits<10>(bytes, [a](int i) { return static_cast<uint32_t>(a->coeffs[i]) & 0x3FF; });
}

void mldsaPolyT1Unpack(mldsaPoly* a, const uint8_t* bytes) {
  unpackBits<10>(bytes, [a](int i, uint32_t v) { a->coeffs[i] = static_cast<int32_t>(v); });
}

// Stores 4096 - a0, which turns the range (-4096, 4096] into 0 to 8191 and so fits 13 bits without
// a sign.
void mldsaPolyT0Pack(uint8_t* bytes, const mldsaPoly* a) {
  packBits<13>(bytes, [a](int i) {
    return static_cast<uint32_t>((1 << (kMldsaD - 1)) - a->coeffs[i]) & 0x1FFF;
  });
}

void mldsaPolyT0Unpack(mldsaPoly* a, const uint8_t* bytes) {
  unpackBits<13>(bytes, [a](int i, uint32_t v) {
    a->coeffs[i] = (1 << (kMldsaD - 1)) - static_cast<int32_t>(v);
  });
}

// Stores eta - a, so coefficients from -4 to 4 become 0 to 8 and two share a byte.
void mldsaPolyEtaPack(uint8_t* bytes, const mldsaPoly* a) {
  packBits<4>(bytes, [a](int i) { return static_cast<uint32_t>(kMldsaEta - a->coeffs[i]) & 0xF; });
}

void mldsaPolyEtaUnpack(mldsaPoly* a, const uint8_t* bytes) {
  unpackBits<4>(bytes, [a](int i, uint32_t v) { a->coeffs[i] = kMldsaEta - static_cast<int32_t>(v); });
}

// Stores gamma1 - a in 20 bits. A coefficient outside -(2^19 - 1) to 2^19 would be cut by the mask
// and decode to another value, so the norm must be checked first.
void mldsaPolyZPack(uint8_t* bytes, const mldsaPoly* a) {
  packBits<20>(bytes, [a](int i) {
    return static_cast<uint32_t>(kMldsaGamma1 - a->coeffs[i]) & 0xFFFFF;
  });
}

void mldsaPolyZUnpack(mldsaPoly* a, const uint8_t* bytes) { zUnpack(a, bytes); }

void mldsaPolyW1Pack(uint8_t* bytes, const mldsaPoly* a) {
  packBits<4>(bytes, [a](int i) { return static_cast<uint32_t>(a->coeffs[i]) & 0xF; });
}

void mldsaPackPublicKey(uint8_t* pk, const uint8_t rho[32], const mldsaPolyvecK* t1) {
  std::memcpy(pk, rho, kMldsaSeedBytes);
  for (int i = 0; i < kMldsaK; ++i) {
    mldsaPolyT1Pack(pk + kMldsaSeedBytes + i * kMldsaPolyT1PackedBytes, &t1->vec[i]);
  }
}

void mldsaUnpackPublicKey(uint8_t rho[32], mldsaPolyvecK* t1, const uint8_t* pk) {
  std::memcpy(rho, pk, kMldsaSeedBytes);
  for (int i = 0; i < kMldsaK; ++i) {
    mldsaPolyT1Unpack(&t1->vec[i], pk + kMldsaSeedBytes + i * kMldsaPolyT1PackedBytes);
  }
}

namespace {
// The first 128 bytes hold rho (32), key (32) and tr (64).
constexpr size_t kSkS1Offset = 128;
constexpr size_t kSkS2Offset = kSkS1Offset + kMldsaL * kMldsaPolyEtaPackedBytes;  // 768
constexpr size_t kSkT0Offset = kSkS2Offset + kMldsaK * kMldsaPolyEtaPackedBytes;  // 1536
}  // namespace

// Fills only the s1 section of the secret key; mldsaPackSecretKey writes the rest. The regions do
// not overlap, so the two calls may come in either order, but both are needed.
void mldsaPackSecretS1(uint8_t* sk, const mldsaPolyvecL* s1) {
  for (int i = 0; i < kMldsaL; ++i) {
    mldsaPolyEtaPack(sk + kSkS1Offset + i * kMldsaPolyEtaPackedBytes, &s1->vec[i]);
  }
}

void mldsaPackSecretKey(uint8_t* sk, const uint8_t rho[32], const uint8_t tr[64],
                        const uint8_t key[32], const mldsaPolyvecK* t0, const mldsaPolyvecK* s2) {
  std::memcpy(sk, rho, 32);
  // The stored order is rho, key, tr, which differs from the parameter order.
  std::memcpy(sk + 32, key, 32);
  std::memcpy(sk + 64, tr, kMldsaTrBytes);
  for (int i = 0; i < kMldsaK; ++i) {
    mldsaPolyEtaPack(sk + kSkS2Offset + i * kMldsaPolyEtaPackedBytes, &s2->vec[i]);
  }
  for (int i = 0; i < kMldsaK; ++i) {
    mldsaPolyT0Pack(sk + kSkT0Offset + i * kMldsaPolyT0PackedBytes, &t0->vec[i]);
  }
}

// Decodes the key and leaves s1, s2 and t0 in the NTT domain, ready for pointwise multiplication;
// they must not be packed again in this form.
void mldsaUnpackSecretKeyNtt(uint8_t rho[32], uint8_t tr[64], uint8_t key[32], mldsaPolyvecK* t0,
                             mldsaPolyvecL* s1, mldsaPolyvecK* s2, const uint8_t* sk) {
  std::memcpy(rho, sk, 32);
  std::memcpy(key, sk + 32, 32);
  std::memcpy(tr, sk + 64, kMldsaTrBytes);
  for (int i = 0; i < kMldsaL; ++i) {
    mldsaPolyEtaUnpack(&s1->vec[i], sk + kSkS1Offset + i * kMldsaPolyEtaPackedBytes);
    mldsaPolyNtt(&s1->vec[i]);
  }
  for (int i = 0; i < kMldsaK; ++i) {
    mldsaPolyEtaUnpack(&s2->vec[i], sk + kSkS2Offset + i * kMldsaPolyEtaPackedBytes);
    mldsaPolyNtt(&s2->vec[i]);
  }
  for (int i = 0; i < kMldsaK; ++i) {
    mldsaPolyT0Unpack(&t0->vec[i], sk + kSkT0Offset + i * kMldsaPolyT0PackedBytes);
    mldsaPolyNtt(&t0->vec[i]);
  }
}

void mldsaPackSigZ(uint8_t* sig, const mldsaPoly* zi, unsigned i) {
  mldsaPolyZPack(sig + kMldsaCTildeBytes + i * kMldsaPolyZPackedBytes, zi);
}

// Appends the positions of the nonzero hints of polynomial i and returns the new running total,
// which the caller passes on with the next i, starting from 0. The total must not exceed omega, or
// positions would run into the count bytes. Unused slots are not cleared here, so the caller must
// have zeroed them. With hints at 3 and 17 in polynomial 0, slots 0 and 1 hold 3 and 17 and the
// first count byte is 2.
unsigned mldsaPackSigHintPoly(uint8_t* sig, const mldsaPoly* hi, unsigned i, unsigned count) {
  uint8_t* index = sig + kHintOffset;
  for (int j = 0; j < kMldsaN; ++j) {
    if (hi->coeffs[j] != 0) index[count++] = static_cast<uint8_t>(j);
  }
  index[kMldsaOmega + i] = static_cast<uint8_t>(count);
  return count;
}

void mldsaPolyvecKPackW1(uint8_t bytes[768], const mldsaPolyvecK* w1) {
  for (int i = 0; i < kMldsaK; ++i) mldsaPolyW1Pack(bytes + i * kMldsaPolyW1PackedBytes, &w1->vec[i]);
}

// Returns 0 on success and 1 for a malformed hint section, in which case the outputs may be partly
// filled and must not be used. The checks allow just one encoding per hint vector, so a signature
// cannot be rewritten into a different valid byte string.
int mldsaUnpackSignature(uint8_t ctilde[48], mldsaPolyvecL* z, mldsaPolyvecK* h,
                         const uint8_t* sig) {
  std::memcpy(ctilde, sig, kMldsaCTildeBytes);
  for (int i = 0; i < kMldsaL; ++i) {
    zUnpack(&z->vec[i], sig + kMldsaCTildeBytes + i * kMldsaPolyZPackedBytes);
  }
  const uint8_t* index = sig + kHintOffset;
  std::memset(h, 0, sizeof *h);
  unsigned k = 0;
  for (int i = 0; i < kMldsaK; ++i) {
    unsigned count = index[kMldsaOmega + i];
    // Counts are cumulative, so they may not fall, and the cap keeps the index reads inside the
    // omega position slots.
    if (count < k || count > static_cast<unsigned>(kMldsaOmega)) return 1;
    for (unsigned j = k; j < count; ++j) {
      // Positions must strictly increase within one polynomial, which rules out duplicates and
      // reordering. The first position has no predecessor to compare with, hence j > k.
      if (j > k && index[j] <= index[j - 1]) return 1;
      h->vec[i].coeffs[index[j]] = 1;
    }
    k = count;
  }
  // Slots past the last hint must be zero, otherwise they could carry arbitrary bytes.
  for (unsigned j = k; j < static_cast<unsigned>(kMldsaOmega); ++j) {
    if (index[j] != 0) return 1;
  }
  return 0;
}

void mldsaPolyUniform4x(mldsaPoly* a0, mldsaPoly* a1, mldsaPoly* a2, mldsaPoly* a3,
                        const uint8_t seed0[34], const uint8_t seed1[34], const uint8_t seed2[34],
                        const uint8_t seed3[34]) {
  uint8_t buf[4][kPolyUniformBlocks * kMldsaShake128Rate];
  mldsaShake128x4Ctx ctx;
  mldsaShake128x4Init(&ctx);
  mldsaShake128x4AbsorbOnce(&ctx, seed0, seed1, seed2, seed3, 34);
  mldsaShake128x4SqueezeBlocks(buf[0], buf[1], buf[2], buf[3], kPolyUniformBlocks, &ctx);
  mldsaPoly* out[4] = {a0, a1, a2, a3};
  unsigned ctr[4];
  for (int j = 0; j < 4; ++j) ctr[j] = rejUniform(out[j]->coeffs, 0, buf[j], sizeof buf[j]);
  // The four streams advance together until the slowest is done; a polynomial that is already full
  // ignores its new bytes because rejUniform returns at once. Each extra block overwrites the
  // start of its buffer, so only 168 bytes are examined.
  while (ctr[0] < 256 || ctr[1] < 256 || ctr[2] < 256 || ctr[3] < 256) {
    mldsaShake128x4SqueezeBlocks(buf[0], buf[1], buf[2], buf[3], 1, &ctx);
    for (int j = 0; j < 4; ++j) ctr[j] = rejUniform(out[j]->coeffs, ctr[j], buf[j], kMldsaShake128Rate);
  }
  mldsaShake128x4Release(&ctx);
  secureZero(buf, sizeof buf);
}

// Single-stream counterpart of mldsaPolyUniform4x: the same seed gives the same polynomial, which
// lets mldsaExpandMatrix mix the two.
void mldsaPolyUniform(mldsaPoly* a, const uint8_t seed[34]) {
  uint8_t buf[kPolyUniformBlocks * kMldsaShake128Rate];
  mldsaShake128Ctx ctx;
  mldsaShake128Init(&ctx);
  mldsaShake128Absorb(&ctx, seed, 34);
  mldsaShake128Finalize(&ctx);
  mldsaShake128Squeeze(buf, sizeof buf, &ctx);
  unsigned ctr = rejUniform(a->coeffs, 0, buf, sizeof buf);
  while (ctr < 256) {
    mldsaShake128Squeeze(buf, kMldsaShake128Rate, &ctx);
    ctr = rejUniform(a->coeffs, ctr, buf, kMldsaShake128Rate);
  }
  mldsaShake128Release(&ctx);
  secureZero(buf, sizeof buf);
}

void mldsaExpandMatrix(mldsaPolyMatrix* a, const uint8_t rho[32]) {
  uint8_t seeds[4][34];
  for (auto& s : seeds) std::memcpy(s, rho, 32);
  auto setSeed = [&](int slot, int entry) {
    // Column comes before row in the seed, so entry 7 is encoded as 2, 1. Swapping them would
    // produce a transposed, incompatible matrix.
    seeds[slot][32] = static_cast<uint8_t>(entry % kMldsaL);  // column
    seeds[slot][33] = static_cast<uint8_t>(entry / kMldsaL);  // row
  };
  int entry = 0;
  // Thirty entries make seven groups of four; entries 28 and 29 go through the single-stream
  // sampler.
  for (; entry + 4 <= kMldsaK * kMldsaL; entry += 4) {
    for (int j = 0; j < 4; ++j) setSeed(j, entry + j);
    mldsaPolyUniform4x(&a->poly[entry], &a->poly[entry + 1], &a->poly[entry + 2],
                       &a->poly[entry + 3], seeds[0], seeds[1], seeds[2], seeds[3]);
  }
  for (; entry < kMldsaK * kMldsaL; ++entry) {
    setSeed(0, entry);
    mldsaPolyUniform(&a->poly[entry], seeds[0]);
  }
  secureZero(seeds, sizeof seeds);
}

// Samples four short polynomials from one seed, told apart only by the nonce, so a repeated nonce
// would repeat a polynomial.
void mldsaPolyUniformEta4x(mldsaPoly* a0, mldsaPoly* a1, mldsaPoly* a2, mldsaPoly* a3,
                           const uint8_t rhoprime[64], uint16_t nonce0, uint16_t nonce1,
                           uint16_t nonce2, uint16_t nonce3) {
  uint8_t seeds[4][66];
  uint16_t nonces[4] = {nonce0, nonce1, nonce2, nonce3};
  for (int j = 0; j < 4; ++j) {
    std::memcpy(seeds[j], rhoprime, 64);
    setNonce(seeds[j], nonces[j]);
  }
  uint8_t buf[4][kPolyUniformEtaBlocks * kMldsaShake256Rate];
  mldsaShake256x4Ctx ctx;
  mldsaShake256x4Init(&ctx);
  mldsaShake256x4AbsorbOnce(&ctx, seeds[0], seeds[1], seeds[2], seeds[3], 66);
  mldsaShake256x4SqueezeBlocks(buf[0], buf[1], buf[2], buf[3], kPolyUniformEtaBlocks, &ctx);
  mldsaPoly* out[4] = {a0, a1, a2, a3};
  unsigned ctr[4];
  for (int j = 0; j < 4; ++j) ctr[j] = rejEta(out[j]->coeffs, 0, buf[j], sizeof buf[j]);
  while (ctr[0] < 256 || ctr[1] < 256 || ctr[2] < 256 || ctr[3] < 256) {
    mldsaShake256x4SqueezeBlocks(buf[0], buf[1], buf[2], buf[3], 1, &ctx);
    for (int j = 0; j < 4; ++j) ctr[j] = rejEta(out[j]->coeffs, ctr[j], buf[j], kMldsaShake256Rate);
  }
  mldsaShake256x4Release(&ctx);
  // The coefficients can be recomputed from the squeezed bytes or the seeds, so both are wiped.
  secureZero(buf, sizeof buf);
  secureZero(seeds, sizeof seeds);
}

// No rejection loop is needed, since each 20-bit value maps to a valid coefficient; the last 40 of
// the 680 squeezed bytes go unused.
void mldsaPolyUniformGamma1x4(mldsaPoly* a0, mldsaPoly* a1, mldsaPoly* a2, mldsaPoly* a3,
                              const uint8_t seed[64], uint16_t nonce0, uint16_t nonce1,
                              uint16_t nonce2, uint16_t nonce3) {
  uint8_t seeds[4][66];
  uint16_t nonces[4] = {nonce0, nonce1, nonce2, nonce3};
  for (int j = 0; j < 4; ++j) {
    std::memcpy(seeds[j], seed, 64);
    setNonce(seeds[j], nonces[j]);
  }
  uint8_t buf[4][kPolyUniformGamma1Blocks * kMldsaShake256Rate];
  mldsaShake256x4Ctx ctx;
  mldsaShake256x4Init(&ctx);
  mldsaShake256x4AbsorbOnce(&ctx, seeds[0], seeds[1], seeds[2], seeds[3], 66);
  mldsaShake256x4SqueezeBlocks(buf[0], buf[1], buf[2], buf[3], kPolyUniformGamma1Blocks, &ctx);
  zUnpack(a0, buf[0]);
  zUnpack(a1, buf[1]);
  zUnpack(a2, buf[2]);
  zUnpack(a3, buf[3]);
  mldsaShake256x4Release(&ctx);
  secureZero(buf, sizeof buf);
  secureZero(seeds, sizeof seeds);
}

void mldsaPolyUniformGamma1(mldsaPoly* a, const uint8_t seed[64], uint16_t nonce) {
  uint8_t in[66];
  std::memcpy(in, seed, 64);
  setNonce(in, nonce);
  uint8_t buf[kPolyUniformGamma1Blocks * kMldsaShake256Rate];
  mldsaShake256Ctx ctx;
  mldsaShake256Init(&ctx);
  mldsaShake256Absorb(&ctx, in, sizeof in);
  mldsaShake256Finalize(&ctx);
  mldsaShake256Squeeze(buf, sizeof buf, &ctx);
  zUnpack(a, buf);
  mldsaShake256Release(&ctx);
  secureZero(buf, sizeof buf);
  secureZero(in, sizeof in);
}

void mldsaPolyvecLUniformGamma1(mldsaPolyvecL* y, const uint8_t seed[64], uint16_t kappa) {
  // Successive kappa values take disjoint groups of five nonces: kappa = 2 uses 10 to 14. The cast
  // wraps at 16 bits, so kappa must not exceed 13106 for the nonces to stay distinct.
  auto nonce = [kappa](int j) { return static_cast<uint16_t>(kMldsaL * kappa + j); };
  mldsaPolyUniformGamma1x4(&y->vec[0], &y->vec[1], &y->vec[2], &y->vec[3], seed, nonce(0),
                           nonce(1), nonce(2), nonce(3));
  mldsaPolyUniformGamma1(&y->vec[4], seed, nonce(4));
}

// Derives a polynomial with exactly tau coefficients equal to 1 or -1 and the rest zero, as a
// shuffle driven by the SHAKE256 stream of ctilde.
void mldsaPolyChallenge(mldsaPoly* c, const uint8_t ctilde[48]) {
  uint8_t buf[kMldsaShake256Rate];
  mldsaShake256Ctx ctx;
  mldsaShake256Init(&ctx);
  mldsaShake256Absorb(&ctx, ctilde, kMldsaCTildeBytes);
  mldsaShake256Finalize(&ctx);
  mldsaShake256Squeeze(buf, sizeof buf, &ctx);
  uint64_t signs = 0;
  for (unsigned i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  // The first eight bytes supply the sign bits, of which 49 are used, so position bytes start
  // after them. Later refills contain positions only and start at 0.
  unsigned pos = 8;
  std::memset(c, 0, sizeof *c);
  for (unsigned i = kMldsaN - kMldsaTau; i < static_cast<unsigned>(kMldsaN); ++i) {
    unsigned b;
    do {
      if (pos >= sizeof buf) {
        mldsaShake256Squeeze(buf, sizeof buf, &ctx);
        pos = 0;
      }
      // Bytes above i are discarded instead of reduced, keeping the position uniform over 0 to i.
      b = buf[pos++];
    } while (b > i);
    // The old value at b must move to i before b is overwritten, or an earlier nonzero coefficient
    // would be lost. If b equals i the move changes nothing and the new sign lands there. A sign
    // bit of 0 gives 1, and 1 gives -1.
    c->coeffs[i] = c->coeffs[b];
    c->coeffs[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
  mldsaShake256Release(&ctx);
  secureZero(buf, sizeof buf);
}

}  // namespace kelvo_monitoring
