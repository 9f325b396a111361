#pragma once
// ML-KEM-768 polynomial layer: reductions modulo 3329, NTT, multiplication cache,
// encodings, compression and the matrix and noise samplers. Functions over caller-owned
// fixed-size arrays; they never allocate and never fail. Outputs come first.

#include <cstddef>
#include <cstdint>

namespace kelvo_monitoring {

inline constexpr int kMlkemN = 256;
inline constexpr int16_t kMlkemQ = 3329;
inline constexpr int kMlkemK = 3;
inline constexpr size_t kMlkemPolyBytes = 384;
inline constexpr size_t kMlkemPolyvecBytes = 1152;
inline constexpr size_t kMlkemPolyCompressedBytesDu = 320;
inline constexpr size_t kMlkemPolyvecCompressedBytesDu = 960;
inline constexpr size_t kMlkemPolyCompressedBytesDv = 128;
inline constexpr size_t kMlkemMsgBytes = 32;

struct mlkemPoly {
  int16_t coeffs[kMlkemN];
};
struct mlkemPolyvec {
  mlkemPoly vec[kMlkemK];
};
struct mlkemPolyMulcache {
  int16_t coeffs[kMlkemN / 2];
};
struct mlkemPolyvecMulcache {
  mlkemPolyMulcache vec[kMlkemK];
};

// 17^BitRev7(i) * 2^16 mod q, centred.
extern const int16_t mlkemZetas[128];

void mlkemPolyReduce(mlkemPoly* r);
void mlkemPolyToMont(mlkemPoly* r);
void mlkemPolyAdd(mlkemPoly* r, const mlkemPoly* b);
void mlkemPolySub(mlkemPoly* r, const mlkemPoly* b);
void mlkemPolyNtt(mlkemPoly* r);
void mlkemPolyInvNttToMont(mlkemPoly* r);
void mlkemPolyMulcacheCompute(mlkemPolyMulcache* x, const mlkemPoly* a);
void mlkemPolyToBytes(uint8_t r[384], const mlkemPoly* a);
void mlkemPolyFromBytes(mlkemPoly* r, const uint8_t a[384]);
void mlkemPolyCompressDu(uint8_t r[320], const mlkemPoly* a);
void mlkemPolyDecompressDu(mlkemPoly* r, const uint8_t a[320]);
void mlkemPolyCompressDv(uint8_t r[128], const mlkemPoly* a);
void mlkemPolyDecompressDv(mlkemPoly* r, const uint8_t a[128]);
void mlkemPolyToMsg(uint8_t msg[32], const mlkemPoly* a);
void mlkemPolyFromMsg(mlkemPoly* r, const uint8_t msg[32]);
void mlkemPolyCbd2(mlkemPoly* r, const uint8_t buf[128]);

void mlkemPolyvecReduce(mlkemPolyvec* r);
void mlkemPolyvecToMont(mlkemPolyvec* r);
void mlkemPolyvecAdd(mlkemPolyvec* r, const mlkemPolyvec* b);
void mlkemPolyvecNtt(mlkemPolyvec* r);
void mlkemPolyvecInvNttToMont(mlkemPolyvec* r);
void mlkemPolyvecMulcacheCompute(mlkemPolyvecMulcache* x, const mlkemPolyvec* a);
void mlkemPolyvecToBytes(uint8_t r[1152], const mlkemPolyvec* a);
void mlkemPolyvecFromBytes(mlkemPolyvec* r, const uint8_t a[1152]);
void mlkemPolyvecCompressDu(uint8_t r[960], const mlkemPolyvec* a);
void mlkemPolyvecDecompressDu(mlkemPolyvec* r, const uint8_t a[960]);

// r := dot product of a and b in the NTT domain, times 2^-16 mod q.
void mlkemPolyvecBasemulAccCached(mlkemPoly* r, const mlkemPolyvec* a, const mlkemPolyvec* b,
                                  const mlkemPolyvecMulcache* bCache);
// The matrix as three rows of three polynomials: entry (i, j) is a[i].vec[j].
void mlkemGenMatrix(mlkemPolyvec a[3], const uint8_t rho[32], int transposed);
void mlkemRejUniform(mlkemPoly* r, const uint8_t seed[34]);
void mlkemRejUniformX4(mlkemPoly* r0, mlkemPoly* r1, mlkemPoly* r2, mlkemPoly* r3,
                       const uint8_t seed0[34], const uint8_t seed1[34], const uint8_t seed2[34],
                       const uint8_t seed3[34]);
// CBD2 noise from SHAKE256(seed || nonce); r3 may be null (its nonce is then ignored).
void mlkemPolyGetNoiseX4(mlkemPoly* r0, mlkemPoly* r1, mlkemPoly* r2, mlkemPoly* r3,
                         const uint8_t seed[32], uint8_t nonce0, uint8_t nonce1, uint8_t nonce2,
                         uint8_t nonce3);

}  // namespace kelvo_monitoring
