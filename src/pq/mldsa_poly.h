#pragma once
// ML-DSA-65 polynomial layer: reductions, NTT, rounding, hints, norm checks, byte
// encodings of keys and signatures, and the seed expanders. Functions take
// caller-owned buffers and never allocate. Pack/unpack functions take the output first.

#include <cstddef>
#include <cstdint>

namespace kelvo_monitoring {

inline constexpr int32_t kMldsaN = 256;
inline constexpr int32_t kMldsaQ = 8380417;
inline constexpr int32_t kMldsaD = 13;
inline constexpr int32_t kMldsaTau = 49;
inline constexpr int32_t kMldsaGamma1 = 1 << 19;
inline constexpr int32_t kMldsaGamma2 = (kMldsaQ - 1) / 32;
inline constexpr int32_t kMldsaK = 6;
inline constexpr int32_t kMldsaL = 5;
inline constexpr int32_t kMldsaEta = 4;
inline constexpr int32_t kMldsaBeta = kMldsaTau * kMldsaEta;
inline constexpr int32_t kMldsaOmega = 55;
inline constexpr size_t kMldsaCTildeBytes = 48;
inline constexpr size_t kMldsaSeedBytes = 32;
inline constexpr size_t kMldsaCrhBytes = 64;
inline constexpr size_t kMldsaTrBytes = 64;
inline constexpr size_t kMldsaRndBytes = 32;
inline constexpr size_t kMldsaPolyT1PackedBytes = 320;
inline constexpr size_t kMldsaPolyT0PackedBytes = 416;
inline constexpr size_t kMldsaPolyEtaPackedBytes = 128;
inline constexpr size_t kMldsaPolyZPackedBytes = 640;
inline constexpr size_t kMldsaPolyW1PackedBytes = 128;
inline constexpr size_t kMldsaPublicKeyBytes = 1952;
inline constexpr size_t kMldsaSecretKeyBytes = 4032;
inline constexpr size_t kMldsaSignatureBytes = 3309;

struct mldsaPoly {
  int32_t coeffs[kMldsaN];
};
struct mldsaPolyvecL {
  mldsaPoly vec[kMldsaL];
};
struct mldsaPolyvecK {
  mldsaPoly vec[kMldsaK];
};
// A, row after row: entry (i, j) is poly[5 i + j].
struct mldsaPolyMatrix {
  mldsaPoly poly[kMldsaK * kMldsaL];
};

// Montgomery-domain zeta table (entry 0 unused).
extern const int32_t mldsaZetas[kMldsaN];

void mldsaPolyReduce(mldsaPoly* a);
void mldsaPolyCaddq(mldsaPoly* a);
void mldsaPolyAdd(mldsaPoly* out, const mldsaPoly* other);
void mldsaPolySub(mldsaPoly* out, const mldsaPoly* other);
void mldsaPolyShiftl(mldsaPoly* a);
void mldsaPolyNtt(mldsaPoly* a);
void mldsaPolyInvNttToMont(mldsaPoly* a);
void mldsaPolyPointwiseMontgomery(mldsaPoly* out, const mldsaPoly* a, const mldsaPoly* b);
void mldsaPolyvecLPointwiseAccMontgomery(mldsaPoly* out, const mldsaPolyvecL* u,
                                         const mldsaPolyvecL* v);
void mldsaMatrixPointwiseMontgomery(mldsaPolyvecK* t, const mldsaPolyMatrix* a,
                                    const mldsaPolyvecL* v);
void mldsaPolyvecKPointwisePolyMontgomery(mldsaPolyvecK* out, const mldsaPoly* c,
                                          const mldsaPolyvecK* v);

void mldsaPolyPower2Round(mldsaPoly* high, mldsaPoly* low, const mldsaPoly* in);
// high := high parts; a is replaced by the low parts.
void mldsaPolyDecompose(mldsaPoly* high, mldsaPoly* a);
// Returns the number of ones written into h.
unsigned mldsaPolyMakeHint(mldsaPoly* h, const mldsaPoly* low, const mldsaPoly* high);
void mldsaPolyUseHint(mldsaPoly* out, const mldsaPoly* a, const mldsaPoly* h);
// -1 when some |coefficient| >= bound, else 0 (visits every coefficient).
int mldsaPolyChkNorm(const mldsaPoly* a, int32_t bound);

// Vector forms apply the polynomial form to each polynomial in order.
void mldsaPolyvecLReduce(mldsaPolyvecL* v);
void mldsaPolyvecKReduce(mldsaPolyvecK* v);
void mldsaPolyvecKCaddq(mldsaPolyvecK* v);
void mldsaPolyvecLNtt(mldsaPolyvecL* v);
void mldsaPolyvecKNtt(mldsaPolyvecK* v);
void mldsaPolyvecLInvNttToMont(mldsaPolyvecL* v);
void mldsaPolyvecKInvNttToMont(mldsaPolyvecK* v);
void mldsaPolyvecKAdd(mldsaPolyvecK* out, const mldsaPolyvecK* other);
void mldsaPolyvecKSub(mldsaPolyvecK* out, const mldsaPolyvecK* other);
void mldsaPolyvecKShiftl(mldsaPolyvecK* v);
int mldsaPolyvecLChkNorm(const mldsaPolyvecL* v, int32_t bound);
int mldsaPolyvecKChkNorm(const mldsaPolyvecK* v, int32_t bound);

void mldsaPolyT1Pack(uint8_t* bytes, const mldsaPoly* a);
void mldsaPolyT1Unpack(mldsaPoly* a, const uint8_t* bytes);
void mldsaPolyT0Pack(uint8_t* bytes, const mldsaPoly* a);
void mldsaPolyT0Unpack(mldsaPoly* a, const uint8_t* bytes);
void mldsaPolyEtaPack(uint8_t* bytes, const mldsaPoly* a);
void mldsaPolyEtaUnpack(mldsaPoly* a, const uint8_t* bytes);
void mldsaPolyZPack(uint8_t* bytes, const mldsaPoly* a);
void mldsaPolyZUnpack(mldsaPoly* a, const uint8_t* bytes);
void mldsaPolyW1Pack(uint8_t* bytes, const mldsaPoly* a);

void mldsaPackPublicKey(uint8_t* pk, const uint8_t rho[32], const mldsaPolyvecK* t1);
void mldsaUnpackPublicKey(uint8_t rho[32], mldsaPolyvecK* t1, const uint8_t* pk);
void mldsaPackSecretS1(uint8_t* sk, const mldsaPolyvecL* s1);
void mldsaPackSecretKey(uint8_t* sk, const uint8_t rho[32], const uint8_t tr[64],
                        const uint8_t key[32], const mldsaPolyvecK* t0, const mldsaPolyvecK* s2);
// Unpacks the secret key; s1, s2 and t0 come out in the NTT domain.
void mldsaUnpackSecretKeyNtt(uint8_t rho[32], uint8_t tr[64], uint8_t key[32], mldsaPolyvecK* t0,
                             mldsaPolyvecL* s1, mldsaPolyvecK* s2, const uint8_t* sk);
void mldsaPackSigZ(uint8_t* sig, const mldsaPoly* zi, unsigned i);
// Appends the positions of the ones of hi to the index field after `count` entries and
// stores the new running count in count byte i; returns the new count.
unsigned mldsaPackSigHintPoly(uint8_t* sig, const mldsaPoly* hi, unsigned i, unsigned count);
void mldsaPolyvecKPackW1(uint8_t bytes[768], const mldsaPolyvecK* w1);
// 0, or 1 for a malformed hint field.
int mldsaUnpackSignature(uint8_t ctilde[48], mldsaPolyvecL* z, mldsaPolyvecK* h,
                         const uint8_t* sig);

void mldsaExpandMatrix(mldsaPolyMatrix* a, const uint8_t rho[32]);
// Seeds are rho || column byte || row byte (34 bytes).
void mldsaPolyUniform4x(mldsaPoly* a0, mldsaPoly* a1, mldsaPoly* a2, mldsaPoly* a3,
                        const uint8_t seed0[34], const uint8_t seed1[34], const uint8_t seed2[34],
                        const uint8_t seed3[34]);
void mldsaPolyUniform(mldsaPoly* a, const uint8_t seed[34]);
void mldsaPolyUniformEta4x(mldsaPoly* a0, mldsaPoly* a1, mldsaPoly* a2, mldsaPoly* a3,
                           const uint8_t rhoprime[64], uint16_t nonce0, uint16_t nonce1,
                           uint16_t nonce2, uint16_t nonce3);
void mldsaPolyUniformGamma1x4(mldsaPoly* a0, mldsaPoly* a1, mldsaPoly* a2, mldsaPoly* a3,
                              const uint8_t seed[64], uint16_t nonce0, uint16_t nonce1,
                              uint16_t nonce2, uint16_t nonce3);
void mldsaPolyUniformGamma1(mldsaPoly* a, const uint8_t seed[64], uint16_t nonce);
// Nonces 5 kappa + j (mod 2^16) for j = 0..4.
void mldsaPolyvecLUniformGamma1(mldsaPolyvecL* y, const uint8_t seed[64], uint16_t kappa);
// SampleInBall (tau = 49) from the 48-byte commitment hash.
void mldsaPolyChallenge(mldsaPoly* c, const uint8_t ctilde[48]);

}  // namespace kelvo_monitoring
