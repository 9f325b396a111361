/*
 * Derives key pairs from a seed, signs, verifies and recomputes public keys by sequencing
 * polynomial helpers and SHAKE256. The context and pre-hash wrappers frame their input with
 * mldsaPrepareDomainPrefix and pass it to mldsaSignInternal or mldsaVerifyInternal, where it is
 * condensed into the 64-byte mu. Signing draws fresh masks until the norm and hint limits hold;
 * verification rebuilds the same packed w1 and compares commitment hashes. No state outlives a
 * call, so correctness rests on buffer sizes and on the order of transform, reduction and packing
 * steps.
 */
#include "pq/mldsa.h"

#include <cstring>

#include "pq/constant_time.h"
#include "pq/mldsa_fips202.h"

namespace kelvo_monitoring {
namespace {

// A z coefficient at or beyond this bound could reveal something about s1, so the signer discards
// the attempt. The verifier uses the same bound, so a signature accepted here also passes there.
constexpr int32_t kZBound = kMldsaGamma1 - kMldsaBeta;   // 524092
// Keeping the low part under this bound means that subtracting c*s2 cannot carry into the high
// bits, so w1 stays what was hashed.
constexpr int32_t kR0Bound = kMldsaGamma2 - kMldsaBeta;  // 261692
constexpr size_t kW1PackedBytes = kMldsaK * kMldsaPolyW1PackedBytes;  // 768

// Skips empty input, so the null prefix of length 0 passed by the pre-hash wrappers never reaches
// the sponge.
void absorb(mldsaShake256Ctx* ctx, const uint8_t* in, size_t len) {
  if (len > 0) mldsaShake256Absorb(ctx, in, len);
}

// mu := SHAKE256(tr || prefix || msg), 64 bytes.
void computeMu(uint8_t mu[64], const uint8_t tr[64], const uint8_t* prefix, size_t prefixlen,
               const uint8_t* msg, size_t msglen) {
  // Prefix and message are absorbed back to back without a separator. A caller may therefore pass
  // an already framed block as msg with an empty prefix and get the same mu; the length byte
  // inside the frame keeps context and message apart.
  mldsaShake256Ctx ctx;
  mldsaShake256Init(&ctx);
  mldsaShake256Absorb(&ctx, tr, kMldsaTrBytes);
  absorb(&ctx, prefix, prefixlen);
  absorb(&ctx, msg, msglen);
  mldsaShake256Finalize(&ctx);
  mldsaShake256Squeeze(mu, kMldsaCrhBytes, &ctx);
  mldsaShake256Release(&ctx);
}

// ctilde := SHAKE256(mu || packed w1), 48 bytes.
void commitmentHash(uint8_t ctilde[48], const uint8_t mu[64], const uint8_t* w1packed) {
  // Signer and verifier must feed identical packed bytes here, because verification compares only
  // the resulting hashes.
  mldsaShake256Ctx ctx;
  mldsaShake256Init(&ctx);
  mldsaShake256Absorb(&ctx, mu, kMldsaCrhBytes);
  mldsaShake256Absorb(&ctx, w1packed, kW1PackedBytes);
  mldsaShake256Finalize(&ctx);
  mldsaShake256Squeeze(ctilde, kMldsaCTildeBytes, &ctx);
  mldsaShake256Release(&ctx);
}

// The digest length a pre-hash function must deliver, and the byte that completes its object
// identifier.
struct HashOid {
  size_t digestBytes;
  uint8_t lastArc;
};

// Indexed directly by hashId. Entry 0 is only a placeholder, since the pure mode returns before
// the lookup; hashId 12, for example, demands a 64-byte digest and ends the identifier with 12.
constexpr HashOid kHashOids[13] = {
    {0, 0},  {28, 4}, {32, 1}, {48, 2}, {64, 3},  {28, 5},  {32, 6},
    {28, 7}, {32, 8}, {48, 9}, {64, 10}, {32, 11}, {64, 12},
};

// t := InvNTT(A s1hat) + s2 in [0, q-1], split into (t1, t0).
void computeT(mldsaPolyvecK* t1, mldsaPolyvecK* t0, const mldsaPolyMatrix* a,
              const mldsaPolyvecL* s1hat, const mldsaPolyvecK* s2) {
  // Expects s1hat already transformed while s2 is in plain coefficient form, because s2 is added
  // only after the inverse transform.
  mldsaPolyvecK t;
  mldsaMatrixPointwiseMontgomery(&t, a, s1hat);
  // The matrix product sums several terms per coefficient, so it is reduced before the inverse
  // transform adds more growth.
  mldsaPolyvecKReduce(&t);
  mldsaPolyvecKInvNttToMont(&t);
  mldsaPolyvecKAdd(&t, s2);
  mldsaPolyvecKReduce(&t);
  // Power2Round needs the representative in [0, q-1]; a negative one would split into a different
  // t1 and t0.
  mldsaPolyvecKCaddq(&t);
  for (int i = 0; i < kMldsaK; ++i) mldsaPolyPower2Round(&t1->vec[i], &t0->vec[i], &t.vec[i]);
  secureZero(&t, sizeof t);
}

}  // namespace

int mldsaKeypairInternal(uint8_t pk[1952], uint8_t sk[4032], const uint8_t seed[32]) {
  // The two dimension bytes, 6 and 5, are hashed along with the seed, so the same seed gives
  // unrelated keys under other dimensions.
  uint8_t seedbuf[kMldsaSeedBytes + 2];
  uint8_t expanded[128];
  std::memcpy(seedbuf, seed, kMldsaSeedBytes);
  seedbuf[32] = kMldsaK;
  seedbuf[33] = kMldsaL;
  mldsaShake256(expanded, sizeof expanded, seedbuf, sizeof seedbuf);
  // The 128 bytes split into 32 for the public matrix seed, 64 for sampling the secrets and 32 for
  // the key that later drives mask derivation.
  const uint8_t* rho = expanded;
  const uint8_t* rhoprime = expanded + 32;
  const uint8_t* key = expanded + 96;

  mldsaPolyvecL s1;
  mldsaPolyvecK s2;
  mldsaPoly scratch;
  mldsaPolyUniformEta4x(&s1.vec[0], &s1.vec[1], &s1.vec[2], &s1.vec[3], rhoprime, 0, 1, 2, 3);
  // Eleven secret polynomials (nonces 0 to 10) do not fill three groups of four. The spare slot
  // samples into scratch with nonce 255, which collides with none of the others, and the result is
  // thrown away.
  mldsaPolyUniformEta4x(&s1.vec[4], &s2.vec[0], &s2.vec[1], &scratch, rhoprime, 4, 5, 6, 255);
  mldsaPolyUniformEta4x(&s2.vec[2], &s2.vec[3], &s2.vec[4], &s2.vec[5], rhoprime, 7, 8, 9, 10);
  // Packed now because s1 is transformed in place below, while the stored key holds its small
  // plain coefficients.
  mldsaPackSecretS1(sk, &s1);

  mldsaPolyMatrix a;
  mldsaExpandMatrix(&a, rho);
  mldsaPolyvecLNtt(&s1);
  mldsaPolyvecK t1;
  mldsaPolyvecK t0;
  computeT(&t1, &t0, &a, &s1, &s2);

  uint8_t tr[kMldsaTrBytes];
  mldsaPackPublicKey(pk, rho, &t1);
  // tr is the hash of the finished public key, so pk must be packed before this line and the rest
  // of sk after it.
  mldsaShake256(tr, sizeof tr, pk, kMldsaPublicKeyBytes);
  secureZero(&a, sizeof a);
  mldsaPackSecretKey(sk, rho, tr, key, &t0, &s2);

  secureZero(&s1, sizeof s1);
  secureZero(&s2, sizeof s2);
  secureZero(&scratch, sizeof scratch);
  secureZero(&t0, sizeof t0);
  secureZero(&t1, sizeof t1);
  secureZero(tr, sizeof tr);
  secureZero(seedbuf, sizeof seedbuf);
  secureZero(expanded, sizeof expanded);
  return 0;
}

// Repeats masked attempts until one leaks nothing about the secrets and fits the encoding. The
// result is fully determined by key, message, prefix and rnd. The inputs are all read before sig
// is first written, and sig doubles as scratch space, so it needs its full 3309 bytes even if
// signing fails.
int mldsaSignInternal(uint8_t* sig, size_t* siglen, const uint8_t* msg, size_t msglen,
                      const uint8_t* prefix, size_t prefixlen, const uint8_t rnd[32],
                      const uint8_t* sk, int externalMu) {
  uint8_t rho[32];
  uint8_t tr[kMldsaTrBytes];
  uint8_t key[32];
  uint8_t mu[kMldsaCrhBytes];
  uint8_t rhoprime[kMldsaCrhBytes];
  mldsaPolyvecL s1;
  mldsaPolyvecK s2;
  mldsaPolyvecK t0;
  mldsaPolyMatrix a;
  // The secrets arrive already transformed, so an attempt needs only pointwise products with the
  // challenge.
  mldsaUnpackSecretKeyNtt(rho, tr, key, &t0, &s1, &s2, sk);

  if (externalMu) {
    // Copies 64 bytes whatever msglen says.
    std::memcpy(mu, msg, kMldsaCrhBytes);
  } else {
    computeMu(mu, tr, prefix, prefixlen, msg, msglen);
  }
  {
    // The mask seed depends on the secret key, rnd and mu. Were one mask y used for two messages,
    // subtracting the two z values would give (c - c')*s1 and expose the secret.
    mldsaShake256Ctx ctx;
    mldsaShake256Init(&ctx);
    mldsaShake256Absorb(&ctx, key, sizeof key);
    mldsaShake256Absorb(&ctx, rnd, kMldsaRndBytes);
    mldsaShake256Absorb(&ctx, mu, sizeof mu);
    mldsaShake256Finalize(&ctx);
    mldsaShake256Squeeze(rhoprime, sizeof rhoprime, &ctx);
    mldsaShake256Release(&ctx);
  }
  mldsaExpandMatrix(&a, rho);

  mldsaPolyvecL y;
  mldsaPolyvecK w;
  mldsaPolyvecK w1;
  mldsaPoly c;
  mldsaPoly tmp;
  mldsaPoly h;
  uint8_t ctilde[kMldsaCTildeBytes];
  bool accepted = false;
  // attempt never exceeds 13105, so the cast to uint16_t loses nothing and no two attempts share a
  // mask nonce.
  for (uint32_t attempt = 0; attempt < kMldsaMaxSignAttempts && !accepted; ++attempt) {
    mldsaPolyvecLUniformGamma1(&y, rhoprime, static_cast<uint16_t>(attempt));
    {
      // Transforms a copy, because y itself is needed in plain form when z = y + c*s1 is built.
      mldsaPolyvecL yhat = y;
      mldsaPolyvecLNtt(&yhat);
      mldsaMatrixPointwiseMontgomery(&w, &a, &yhat);
      secureZero(&yhat, sizeof yhat);
    }
    mldsaPolyvecKReduce(&w);
    mldsaPolyvecKInvNttToMont(&w);
    // Decompose, like Power2Round, needs non-negative representatives to pick the right high part.
    mldsaPolyvecKCaddq(&w);
    for (int i = 0; i < kMldsaK; ++i) mldsaPolyDecompose(&w1.vec[i], &w.vec[i]);  // w := w0

    // Borrows the first 768 bytes of sig for the packed w1. In an accepted attempt they are
    // overwritten by ctilde (48 bytes) and the first z polynomials (640 bytes each).
    mldsaPolyvecKPackW1(sig, &w1);
    commitmentHash(ctilde, mu, sig);
    mldsaPolyChallenge(&c, ctilde);
    mldsaPolyNtt(&c);

    bool rejected = false;
    // Computes z = y + c*s1 one polynomial at a time and packs those that pass. A rejected attempt
    // can leave partial z data in sig, which a later attempt overwrites or the failure path
    // clears.
    for (int i = 0; i < kMldsaL && !rejected; ++i) {
      mldsaPolyPointwiseMontgomery(&tmp, &c, &s1.vec[i]);
      mldsaPolyInvNttToMont(&tmp);
      mldsaPolyAdd(&tmp, &y.vec[i]);
      mldsaPolyReduce(&tmp);
      if (mldsaPolyChkNorm(&tmp, kZBound) != 0) {
        rejected = true;
      } else {
        mldsaPackSigZ(sig, &tmp, static_cast<unsigned>(i));
      }
    }
    // w still holds the low part w0. It becomes r0 = w0 - c*s2, is checked, and then gains c*t0,
    // giving the value from which the hint is made.
    for (int i = 0; i < kMldsaK && !rejected; ++i) {
      mldsaPolyPointwiseMontgomery(&tmp, &c, &s2.vec[i]);
      mldsaPolyInvNttToMont(&tmp);
      mldsaPolySub(&w.vec[i], &tmp);
      mldsaPolyReduce(&w.vec[i]);  // r0
      if (mldsaPolyChkNorm(&w.vec[i], kR0Bound) != 0) {
        rejected = true;
        break;
      }
      mldsaPolyPointwiseMontgomery(&tmp, &c, &t0.vec[i]);
      mldsaPolyInvNttToMont(&tmp);
      mldsaPolyReduce(&tmp);  // c t0
      // A hint bit can move the high part by only one step, so c*t0 must stay below gamma2.
      if (mldsaPolyChkNorm(&tmp, kMldsaGamma2) != 0) {
        rejected = true;
        break;
      }
      mldsaPolyAdd(&w.vec[i], &tmp);
    }
    if (!rejected) {
      std::memcpy(sig, ctilde, sizeof ctilde);
      // Clears the 61 hint bytes at offset 3248 (48 + 5 * 640), so slots that receive no position
      // stay zero as the encoding demands and nothing from an earlier attempt remains.
      std::memset(sig + kMldsaCTildeBytes + kMldsaL * kMldsaPolyZPackedBytes, 0,
                  kMldsaOmega + kMldsaK);
      unsigned count = 0;
      for (int i = 0; i < kMldsaK; ++i) {
        unsigned ones = mldsaPolyMakeHint(&h, &w.vec[i], &w1.vec[i]);
        // Checked before packing so positions never run past their 55 slots: 50 already stored
        // plus 6 new ones rejects the attempt.
        if (count + ones > static_cast<unsigned>(kMldsaOmega)) {
          rejected = true;
          break;
        }
        count = mldsaPackSigHintPoly(sig, &h, static_cast<unsigned>(i), count);
      }
    }
    accepted = !rejected;
    // Wiped on rejection too, since a rejected mask or response can carry information about the
    // secrets.
    secureZero(&y, sizeof y);
    secureZero(&w, sizeof w);
    secureZero(&w1, sizeof w1);
    secureZero(&c, sizeof c);
    secureZero(&tmp, sizeof tmp);
    secureZero(&h, sizeof h);
    secureZero(ctilde, sizeof ctilde);
  }

  if (accepted) {
    *siglen = kMldsaSignatureBytes;
  } else {
    *siglen = 0;
    // Rejected attempts may have left packed w1 or z values here.
    secureZero(sig, kMldsaSignatureBytes);
  }
  secureZero(&s1, sizeof s1);
  secureZero(&s2, sizeof s2);
  secureZero(&t0, sizeof t0);
  secureZero(&a, sizeof a);
  secureZero(rho, sizeof rho);
  secureZero(tr, sizeof tr);
  secureZero(key, sizeof key);
  secureZero(mu, sizeof mu);
  secureZero(rhoprime, sizeof rhoprime);
  return accepted ? 0 : -1;
}

// Layout is mode byte, context length, context, then in pre-hash mode an 11-byte identifier and
// the digest. The longest frame is 255 + 64 + 13 = 332 bytes. Returning 0 is unambiguous, as the
// shortest valid frame has 2 bytes.
size_t mldsaPrepareDomainPrefix(uint8_t* prefix, const uint8_t* digest, size_t digestlen,
                                const uint8_t* ctx, size_t ctxlen, int hashId) {
  // The context length must fit the single byte that stores it.
  if (ctxlen > 255) return 0;
  if (hashId == 0) {
    prefix[0] = 0;
    prefix[1] = static_cast<uint8_t>(ctxlen);
    if (ctxlen > 0) std::memcpy(prefix + 2, ctx, ctxlen);
    return ctxlen + 2;
  }
  if (digest == nullptr || hashId < 0 || hashId > 12) return 0;
  const HashOid& oid = kHashOids[hashId];
  if (digestlen != oid.digestBytes) return 0;
  // These ten bytes are shared by the twelve identifiers; lastArc follows as the eleventh.
  static constexpr uint8_t kOidPrefix[10] = {0x06, 0x09, 0x60, 0x86, 0x48,
                                             0x01, 0x65, 0x03, 0x04, 0x02};
  // The leading 1, against 0 in pure mode, keeps a signature made in one mode from verifying in
  // the other.
  prefix[0] = 1;
  prefix[1] = static_cast<uint8_t>(ctxlen);
  if (ctxlen > 0) std::memcpy(prefix + 2, ctx, ctxlen);
  std::memcpy(prefix + 2 + ctxlen, kOidPrefix, sizeof kOidPrefix);
  prefix[2 + ctxlen + 10] = oid.lastArc;
  std::memcpy(prefix + 2 + ctxlen + 11, digest, digestlen);
  // With an empty context and a 64-byte digest this is 0 + 64 + 13 = 77.
  return ctxlen + digestlen + 13;
}

int mldsaSignPreHashInternal(uint8_t* sig, size_t* siglen, const uint8_t* digest,
                             size_t digestlen, const uint8_t* ctx, size_t ctxlen,
                             const uint8_t rnd[32], const uint8_t* sk, int hashId) {
  uint8_t prefix[kMldsaMaxPrefixBytes];
  size_t prefixlen = mldsaPrepareDomainPrefix(prefix, digest, digestlen, ctx, ctxlen, hashId);
  int result = -1;
  // A refused frame leaves the same outputs as a failed signing run: length 0 and a zeroed buffer.
  if (prefixlen == 0) {
    *siglen = 0;
    secureZero(sig, kMldsaSignatureBytes);
  } else {
    // The whole frame goes in as the message with no prefix, which yields the same mu as absorbing
    // it in two pieces.
    result = mldsaSignInternal(sig, siglen, prefix, prefixlen, nullptr, 0, rnd, sk, 0);
  }
  secureZero(prefix, sizeof prefix);
  return result;
}

int mldsaSignPreHashShake256(uint8_t* sig, size_t* siglen, const uint8_t* msg, size_t msglen,
                             const uint8_t* ctx, size_t ctxlen, const uint8_t rnd[32],
                             const uint8_t* sk) {
  // 64 bytes is the length the table requires for hashId 12, so the digest check cannot fail on
  // this path.
  uint8_t digest[64];
  mldsaShake256(digest, sizeof digest, msg, msglen);
  int result = mldsaSignPreHashInternal(sig, siglen, digest, sizeof digest, ctx, ctxlen, rnd, sk, 12);
  secureZero(digest, sizeof digest);
  return result;
}

int mldsaVerifyInternal(const uint8_t* sig, size_t siglen, const uint8_t* msg, size_t msglen,
                        const uint8_t* prefix, size_t prefixlen, const uint8_t* pk,
                        int externalMu) {
  if (siglen != kMldsaSignatureBytes) return -1;
  uint8_t rho[32];
  uint8_t mu[kMldsaCrhBytes];
  uint8_t ctilde[kMldsaCTildeBytes];
  uint8_t ctilde2[kMldsaCTildeBytes];
  uint8_t w1packed[kW1PackedBytes];
  mldsaPolyvecK t1;
  mldsaPolyvecL z;
  mldsaPolyvecK h;
  mldsaPolyvecK w;
  mldsaPoly c;
  mldsaPolyMatrix a;
  int result = -1;

  mldsaUnpackPublicKey(rho, &t1, pk);
  // The norm check runs only if unpacking succeeded. Malformed input skips the arithmetic and
  // keeps result at -1.
  bool wellFormed = mldsaUnpackSignature(ctilde, &z, &h, sig) == 0 &&
                    mldsaPolyvecLChkNorm(&z, kZBound) == 0;
  if (wellFormed) {
    if (externalMu) {
      std::memcpy(mu, msg, kMldsaCrhBytes);
    } else {
      uint8_t tr[kMldsaTrBytes];
      // tr is recomputed from pk, which ties mu to the very key being checked.
      mldsaShake256(tr, sizeof tr, pk, kMldsaPublicKeyBytes);
      computeMu(mu, tr, prefix, prefixlen, msg, msglen);
      secureZero(tr, sizeof tr);
    }
    mldsaPolyChallenge(&c, ctilde);
    mldsaPolyNtt(&c);
    mldsaExpandMatrix(&a, rho);
    mldsaPolyvecLNtt(&z);
    mldsaMatrixPointwiseMontgomery(&w, &a, &z);
    // t1 holds only the high bits of t, so it is scaled back up before use. The remaining w = A*z
    // - c*t1*2^d differs from the signer's value by terms the hint corrects.
    mldsaPolyvecKShiftl(&t1);
    mldsaPolyvecKNtt(&t1);
    mldsaPolyvecKPointwisePolyMontgomery(&t1, &c, &t1);
    mldsaPolyvecKSub(&w, &t1);
    mldsaPolyvecKReduce(&w);
    mldsaPolyvecKInvNttToMont(&w);
    mldsaPolyvecKCaddq(&w);
    for (int i = 0; i < kMldsaK; ++i) mldsaPolyUseHint(&w.vec[i], &w.vec[i], &h.vec[i]);
    mldsaPolyvecKPackW1(w1packed, &w);
    commitmentHash(ctilde2, mu, w1packed);
    // Each byte difference is at most 255, within the range ctVerdict accepts. A difference of 0
    // gives 0; a difference of 1 gives 0x1000000 >> 24 = 1 and so -1.
    result = ctVerdict(ctDiff(ctilde, ctilde2, sizeof ctilde));
    secureZero(&a, sizeof a);
    secureZero(&c, sizeof c);
    secureZero(&w, sizeof w);
  }
  secureZero(rho, sizeof rho);
  secureZero(mu, sizeof mu);
  secureZero(ctilde, sizeof ctilde);
  secureZero(ctilde2, sizeof ctilde2);
  secureZero(w1packed, sizeof w1packed);
  secureZero(&t1, sizeof t1);
  secureZero(&z, sizeof z);
  secureZero(&h, sizeof h);
  return result;
}

int mldsaVerify(const uint8_t* sig, size_t siglen, const uint8_t* msg, size_t msglen,
                const uint8_t* ctx, size_t ctxlen, const uint8_t* pk) {
  uint8_t prefix[kMldsaMaxPrefixBytes];
  // In pure mode the null digest is never read, and only a context longer than 255 bytes gives 0.
  size_t prefixlen = mldsaPrepareDomainPrefix(prefix, nullptr, 0, ctx, ctxlen, 0);
  if (prefixlen == 0) return -1;
  return mldsaVerifyInternal(sig, siglen, msg, msglen, prefix, prefixlen, pk, 0);
}

// The caller's mu must already cover the public-key hash and the framed message, as neither is
// recomputed here.
int mldsaVerifyExtMu(const uint8_t* sig, size_t siglen, const uint8_t mu[64], const uint8_t* pk) {
  return mldsaVerifyInternal(sig, siglen, mu, kMldsaCrhBytes, nullptr, 0, pk, 1);
}

int mldsaVerifyPreHashInternal(const uint8_t* sig, size_t siglen, const uint8_t* digest,
                               size_t digestlen, const uint8_t* ctx, size_t ctxlen,
                               const uint8_t* pk, int hashId) {
  uint8_t prefix[kMldsaMaxPrefixBytes];
  size_t prefixlen = mldsaPrepareDomainPrefix(prefix, digest, digestlen, ctx, ctxlen, hashId);
  if (prefixlen == 0) return -1;
  return mldsaVerifyInternal(sig, siglen, prefix, prefixlen, nullptr, 0, pk, 0);
}

int mldsaVerifyPreHashShake256(const uint8_t* sig, size_t siglen, const uint8_t* msg,
                               size_t msglen, const uint8_t* ctx, size_t ctxlen,
                               const uint8_t* pk) {
  uint8_t digest[64];
  mldsaShake256(digest, sizeof digest, msg, msglen);
  int result = mldsaVerifyPreHashInternal(sig, siglen, digest, sizeof digest, ctx, ctxlen, pk, 12);
  secureZero(digest, sizeof digest);
  return result;
}

int mldsaOpen(uint8_t* msg, size_t* msglen, const uint8_t* sm, size_t smlen, const uint8_t* ctx,
              size_t ctxlen, const uint8_t* pk) {
  // The length test comes first, so the subtraction cannot wrap. An smlen of 3309 is a valid
  // signature over an empty message.
  if (smlen >= kMldsaSignatureBytes &&
      mldsaVerify(sm, kMldsaSignatureBytes, sm + kMldsaSignatureBytes,
                  smlen - kMldsaSignatureBytes, ctx, ctxlen, pk) == 0) {
    *msglen = smlen - kMldsaSignatureBytes;
    // memmove allows msg and sm to be the same buffer.
    if (*msglen > 0) std::memmove(msg, sm + kMldsaSignatureBytes, *msglen);
    return 0;
  }
  *msglen = 0;
  if (smlen > 0) std::memset(msg, 0, smlen);
  return -1;
}

int mldsaPublicKeyFromSecretKey(uint8_t pk[1952], const uint8_t* sk) {
  uint8_t rho[32];
  uint8_t tr[kMldsaTrBytes];
  uint8_t tr2[kMldsaTrBytes];
  mldsaPolyvecL s1;
  mldsaPolyvecK s2;
  mldsaPolyvecK t0;
  mldsaPolyvecK t0new;
  mldsaPolyvecK t1;
  mldsaPolyMatrix a;
  // Bytes 32 to 63, the mask key, are skipped because nothing public depends on them. The parts
  // used end at 128 + 640 + 768 + 2496 = 4032.
  std::memcpy(rho, sk, 32);
  std::memcpy(tr, sk + 64, kMldsaTrBytes);
  const uint8_t* s1bytes = sk + 128;
  const uint8_t* s2bytes = s1bytes + kMldsaL * kMldsaPolyEtaPackedBytes;
  const uint8_t* t0bytes = s2bytes + kMldsaK * kMldsaPolyEtaPackedBytes;
  for (int i = 0; i < kMldsaL; ++i) mldsaPolyEtaUnpack(&s1.vec[i], s1bytes + i * kMldsaPolyEtaPackedBytes);
  for (int i = 0; i < kMldsaK; ++i) mldsaPolyEtaUnpack(&s2.vec[i], s2bytes + i * kMldsaPolyEtaPackedBytes);
  for (int i = 0; i < kMldsaK; ++i) mldsaPolyT0Unpack(&t0.vec[i], t0bytes + i * kMldsaPolyT0PackedBytes);

  // The packed form can hold values outside the valid range. The bound is eta + 1 because the
  // check fails at or above it. This must precede the transform, which destroys the small
  // coefficients of s1.
  int bad = mldsaPolyvecLChkNorm(&s1, kMldsaEta + 1) | mldsaPolyvecKChkNorm(&s2, kMldsaEta + 1);
  mldsaExpandMatrix(&a, rho);
  mldsaPolyvecLNtt(&s1);
  computeT(&t1, &t0new, &a, &s1, &s2);
  mldsaPackPublicKey(pk, rho, &t1);
  mldsaShake256(tr2, sizeof tr2, pk, kMldsaPublicKeyBytes);

  uint32_t diff = ctDiff(tr, tr2, kMldsaTrBytes);
  // Visits all coefficients without an early exit. These differences can use all 32 bits, beyond
  // what ctVerdict accepts, so the total is just tested against zero.
  for (int i = 0; i < kMldsaK; ++i) {
    for (int j = 0; j < kMldsaN; ++j) {
      diff |= static_cast<uint32_t>(t0.vec[i].coeffs[j] ^ t0new.vec[i].coeffs[j]);
    }
  }
  int result = (diff != 0 || bad != 0) ? -1 : 0;
  if (result != 0) secureZero(pk, kMldsaPublicKeyBytes);

  secureZero(rho, sizeof rho);
  secureZero(tr, sizeof tr);
  secureZero(tr2, sizeof tr2);
  secureZero(&s1, sizeof s1);
  secureZero(&s2, sizeof s2);
  secureZero(&t0, sizeof t0);
  secureZero(&t0new, sizeof t0new);
  secureZero(&t1, sizeof t1);
  secureZero(&a, sizeof a);
  return result;
}

}  // namespace kelvo_monitoring
