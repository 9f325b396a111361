#pragma once
// SHA-3 / SHAKE (Keccak-f[1600]) used only by the ML-DSA-65 module.
// Plain functions over caller-owned memory; nothing allocates, nothing fails.
// The Keccak state is 25 little-endian lanes; the x4 forms hold four independent
// states one after the other (lanes 25j..25j+24 are state j).

#include <cstddef>
#include <cstdint>

namespace kelvo_monitoring {

inline constexpr uint32_t kMldsaShake128Rate = 168;
inline constexpr uint32_t kMldsaShake256Rate = 136;

// Incremental SHAKE context: state plus the byte position within the current block.
struct mldsaShake128Ctx {
  uint64_t s[25];
  uint32_t pos;
};
struct mldsaShake256Ctx {
  uint64_t s[25];
  uint32_t pos;
};
// Four-way contexts: absorb-once followed by whole-block squeezes only.
struct mldsaShake128x4Ctx {
  uint64_t s[100];
};
struct mldsaShake256x4Ctx {
  uint64_t s[100];
};

void mldsaKeccakF1600(uint64_t* state);
void mldsaKeccakF1600x4(uint64_t* state);
// XOR / copy bytes of the byte view of the state (offset + length <= 200).
void mldsaKeccakXorBytes(uint64_t* state, const uint8_t* in, uint32_t offset, uint32_t length);
void mldsaKeccakExtractBytes(const uint64_t* state, uint8_t* out, uint32_t offset, uint32_t length);
void mldsaKeccakXorBytesX4(uint64_t* state, const uint8_t* in0, const uint8_t* in1,
                           const uint8_t* in2, const uint8_t* in3, uint32_t offset,
                           uint32_t length);
void mldsaKeccakExtractBytesX4(const uint64_t* state, uint8_t* out0, uint8_t* out1,
                               uint8_t* out2, uint8_t* out3, uint32_t offset, uint32_t length);

void mldsaShake128Init(mldsaShake128Ctx* ctx);
void mldsaShake128Absorb(mldsaShake128Ctx* ctx, const uint8_t* in, size_t inlen);
void mldsaShake128Finalize(mldsaShake128Ctx* ctx);
void mldsaShake128Squeeze(uint8_t* out, size_t outlen, mldsaShake128Ctx* ctx);
void mldsaShake128Release(mldsaShake128Ctx* ctx);

void mldsaShake256Init(mldsaShake256Ctx* ctx);
void mldsaShake256Absorb(mldsaShake256Ctx* ctx, const uint8_t* in, size_t inlen);
void mldsaShake256Finalize(mldsaShake256Ctx* ctx);
void mldsaShake256Squeeze(uint8_t* out, size_t outlen, mldsaShake256Ctx* ctx);
void mldsaShake256Release(mldsaShake256Ctx* ctx);

void mldsaShake128x4Init(mldsaShake128x4Ctx* ctx);
// Zeroes the four states, absorbs four inputs of inlen bytes each and pads them.
void mldsaShake128x4AbsorbOnce(mldsaShake128x4Ctx* ctx, const uint8_t* in0, const uint8_t* in1,
                               const uint8_t* in2, const uint8_t* in3, size_t inlen);
// Per block: permute the four states, then copy 168 bytes of state j to out j.
void mldsaShake128x4SqueezeBlocks(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                                  size_t nblocks, mldsaShake128x4Ctx* ctx);
void mldsaShake128x4Release(mldsaShake128x4Ctx* ctx);

void mldsaShake256x4Init(mldsaShake256x4Ctx* ctx);
void mldsaShake256x4AbsorbOnce(mldsaShake256x4Ctx* ctx, const uint8_t* in0, const uint8_t* in1,
                               const uint8_t* in2, const uint8_t* in3, size_t inlen);
void mldsaShake256x4SqueezeBlocks(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                                  size_t nblocks, mldsaShake256x4Ctx* ctx);
void mldsaShake256x4Release(mldsaShake256x4Ctx* ctx);

// One-shot SHAKE256; the local state is wiped before returning.
void mldsaShake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);

}  // namespace kelvo_monitoring
