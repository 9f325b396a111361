#pragma once
// SHA-3 / SHAKE (Keccak-f[1600]) of the ML-KEM-768 module; also the source of every
// SHA3-256 / SHA3-512 / SHAKE256 value the SDK computes.
// Plain functions over caller-owned memory; nothing allocates, nothing fails.

#include <cstddef>
#include <cstdint>

namespace kelvo_monitoring {

inline constexpr uint32_t kMlkemShake128Rate = 168;
inline constexpr uint32_t kMlkemShake256Rate = 136;

// Absorb-once / squeeze-blocks contexts (no position is kept).
struct mlkemShake128Ctx {
  uint64_t s[25];
};
struct mlkemShake128x4Ctx {
  uint64_t s[100];
};

void mlkemKeccakF1600(uint64_t* state);
void mlkemKeccakF1600x4(uint64_t* state);
void mlkemKeccakXorBytes(uint64_t* state, const uint8_t* in, uint32_t offset, uint32_t length);
void mlkemKeccakExtractBytes(const uint64_t* state, uint8_t* out, uint32_t offset, uint32_t length);
void mlkemKeccakXorBytesX4(uint64_t* state, const uint8_t* in0, const uint8_t* in1,
                           const uint8_t* in2, const uint8_t* in3, uint32_t offset,
                           uint32_t length);
void mlkemKeccakExtractBytesX4(const uint64_t* state, uint8_t* out0, uint8_t* out1,
                               uint8_t* out2, uint8_t* out3, uint32_t offset, uint32_t length);
// Zeroes the state, absorbs the input at rate 136 and pads with the domain byte and 0x80;
// the final permutation is left to the caller.
void mlkemKeccakAbsorbOnce136(uint64_t* state, const uint8_t* in, size_t inlen, uint8_t domain);

void mlkemShake128Init(mlkemShake128Ctx* ctx);
void mlkemShake128AbsorbOnce(mlkemShake128Ctx* ctx, const uint8_t* in, size_t inlen);
void mlkemShake128SqueezeBlocks(uint8_t* out, size_t nblocks, mlkemShake128Ctx* ctx);
void mlkemShake128Release(mlkemShake128Ctx* ctx);

void mlkemShake128x4Init(mlkemShake128x4Ctx* ctx);
void mlkemShake128x4AbsorbOnce(mlkemShake128x4Ctx* ctx, const uint8_t* in0, const uint8_t* in1,
                               const uint8_t* in2, const uint8_t* in3, size_t inlen);
void mlkemShake128x4SqueezeBlocks(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                                  size_t nblocks, mlkemShake128x4Ctx* ctx);
void mlkemShake128x4Release(mlkemShake128x4Ctx* ctx);

// One-shot forms; every local state is wiped before returning.
void mlkemShake256x4(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3, size_t outlen,
                     const uint8_t* in0, const uint8_t* in1, const uint8_t* in2,
                     const uint8_t* in3, size_t inlen);
void mlkemShake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
void mlkemSha3_256(uint8_t out[32], const uint8_t* in, size_t inlen);
void mlkemSha3_512(uint8_t out[64], const uint8_t* in, size_t inlen);

}  // namespace kelvo_monitoring
