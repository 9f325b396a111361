#pragma once
// ML-DSA-65: key generation from a 32-byte seed, signing and verification (internal,
// pure with a context, external mu, pre-hash), opening of signed messages and public-key
// recomputation. Statuses: 0 success / valid, -1 failure / invalid. Secrets are wiped
// before every return. Signing uses about 135 KB of stack, verification about 55 KB.

#include <cstddef>
#include <cstdint>

#include "pq/mldsa_poly.h"

namespace kelvo_monitoring {

inline constexpr size_t kMldsaMaxPrefixBytes = 332;
inline constexpr uint32_t kMldsaMaxSignAttempts = 13106;

// Always 0.
int mldsaKeypairInternal(uint8_t pk[1952], uint8_t sk[4032], const uint8_t seed[32]);
// With externalMu set, msg points to the 64-byte mu and msglen/prefix are not used.
// Success: 0 and *siglen = 3309; failure: -1, *siglen = 0 and sig zeroed.
int mldsaSignInternal(uint8_t* sig, size_t* siglen, const uint8_t* msg, size_t msglen,
                      const uint8_t* prefix, size_t prefixlen, const uint8_t rnd[32],
                      const uint8_t* sk, int externalMu);
int mldsaSignPreHashInternal(uint8_t* sig, size_t* siglen, const uint8_t* digest,
                             size_t digestlen, const uint8_t* ctx, size_t ctxlen,
                             const uint8_t rnd[32], const uint8_t* sk, int hashId);
int mldsaSignPreHashShake256(uint8_t* sig, size_t* siglen, const uint8_t* msg, size_t msglen,
                             const uint8_t* ctx, size_t ctxlen, const uint8_t rnd[32],
                             const uint8_t* sk);
int mldsaVerifyInternal(const uint8_t* sig, size_t siglen, const uint8_t* msg, size_t msglen,
                        const uint8_t* prefix, size_t prefixlen, const uint8_t* pk,
                        int externalMu);
int mldsaVerify(const uint8_t* sig, size_t siglen, const uint8_t* msg, size_t msglen,
                const uint8_t* ctx, size_t ctxlen, const uint8_t* pk);
int mldsaVerifyExtMu(const uint8_t* sig, size_t siglen, const uint8_t mu[64], const uint8_t* pk);
int mldsaVerifyPreHashInternal(const uint8_t* sig, size_t siglen, const uint8_t* digest,
                               size_t digestlen, const uint8_t* ctx, size_t ctxlen,
                               const uint8_t* pk, int hashId);
int mldsaVerifyPreHashShake256(const uint8_t* sig, size_t siglen, const uint8_t* msg,
                               size_t msglen, const uint8_t* ctx, size_t ctxlen,
                               const uint8_t* pk);
// sm = signature || message. msg must have room for smlen bytes; on failure *msglen = 0
// and smlen bytes of msg are zeroed.
int mldsaOpen(uint8_t* msg, size_t* msglen, const uint8_t* sm, size_t smlen, const uint8_t* ctx,
              size_t ctxlen, const uint8_t* pk);
// 0, or -1 with pk zeroed when the secret key is inconsistent.
int mldsaPublicKeyFromSecretKey(uint8_t pk[1952], const uint8_t* sk);
// Builds the domain-separation prefix (room for 332 bytes); returns its length or 0.
// hashId 0 = pure; 1..12 = the pre-hash functions (SHA-224 ... SHAKE256).
size_t mldsaPrepareDomainPrefix(uint8_t* prefix, const uint8_t* digest, size_t digestlen,
                                const uint8_t* ctx, size_t ctxlen, int hashId);

}  // namespace kelvo_monitoring
