/*
 * Implements ML-KEM-768 in two layers. The inner functions expand a seed into a key pair and
 * encrypt or decrypt a 32-byte message deterministically; the outer ones derive the encryption
 * randomness by hashing the message with the hash of the public key. Decapsulation decrypts,
 * encrypts the recovered message again and compares, so encryption must reproduce the same bytes
 * for the same inputs. Products are formed in the NTT domain, noise and message are added to
 * ciphertexts outside it, and working buffers are wiped before return.
 */
#include "pq/mlkem.h"

#include <cstring>

#include "pq/constant_time.h"
#include "pq/mlkem_fips202.h"
#include "pq/mlkem_poly.h"

namespace kelvo_monitoring {
namespace {

// The 2400-byte secret key holds the packed secret vector at 0, the public key at 1152, its hash
// at 2336 and the rejection value z at 2368.
constexpr size_t kPkHashOffset = kMlkemIndcpaSecretKeyBytes + kMlkemPublicKeyBytes;  // 2336
constexpr size_t kZOffset = kPkHashOffset + 32;                                     // 2368

}  // namespace

int mlkemIndcpaKeypairDerand(uint8_t pk[1184], uint8_t sk[1152], const uint8_t d[32]) {
  uint8_t dk[33];
  uint8_t seeds[64];
  std::memcpy(dk, d, 32);
  dk[32] = kMlkemK;
  mlkemSha3_512(seeds, dk, sizeof dk);
  const uint8_t* rho = seeds;
  const uint8_t* sigma = seeds + 32;

  mlkemPolyvec a[kMlkemK];
  mlkemPolyvec s;
  mlkemPolyvec e;
  mlkemPolyvec t;
  mlkemPolyvecMulcache cache;
  mlkemGenMatrix(a, rho, 0);
  mlkemPolyGetNoiseX4(&s.vec[0], &s.vec[1], &s.vec[2], nullptr, sigma, 0, 1, 2, 0);
  mlkemPolyGetNoiseX4(&e.vec[0], &e.vec[1], &e.vec[2], nullptr, sigma, 3, 4, 5, 0);
  mlkemPolyvecNtt(&s);
  mlkemPolyvecNtt(&e);
  mlkemPolyvecMulcacheCompute(&cache, &s);
  for (int i = 0; i < kMlkemK; ++i) {
    mlkemPolyvecBasemulAccCached(&t.vec[i], &a[i], &s,
                                 &cache);
  }
  // Each accumulated product carries a factor 2^-16. This step multiplies by 2^16, so that t has
  // the same scale as e before the two are added.
  mlkemPolyvecToMont(&t);
  mlkemPolyvecAdd(&t, &e);
  // Packing keeps 12 bits per coefficient, so both vectors must first be brought into 0..3328.
  mlkemPolyvecReduce(&t);
  mlkemPolyvecReduce(&s);

  mlkemPolyvecToBytes(sk, &s);
  mlkemPolyvecToBytes(pk, &t);
  std::memcpy(pk + kMlkemPolyvecBytes, rho, 32);

  secureZero(dk, sizeof dk);
  secureZero(seeds, sizeof seeds);
  secureZero(a, sizeof a);
  secureZero(&s, sizeof s);
  secureZero(&e, sizeof e);
  secureZero(&t, sizeof t);
  secureZero(&cache, sizeof cache);
  return 0;
}

int mlkemIndcpaEnc(uint8_t ct[1088], const uint8_t m[32], const uint8_t pk[1184],
                   const uint8_t coins[32]) {
  uint8_t rho[32];
  mlkemPolyvec that;
  mlkemPoly k;
  mlkemPolyvec a[kMlkemK];
  mlkemPolyvec y;
  mlkemPolyvec e1;
  mlkemPoly e2;
  mlkemPolyvec u;
  mlkemPoly v;
  mlkemPolyvecMulcache cache;

  mlkemPolyvecFromBytes(&that, pk);
  std::memcpy(rho, pk + kMlkemPolyvecBytes, 32);
  mlkemPolyFromMsg(&k, m);
  // Key generation multiplies by A and encryption by its transpose, which makes the products s*u
  // and t*y agree up to small noise in decryption.
  mlkemGenMatrix(a, rho, 1);
  mlkemPolyGetNoiseX4(&y.vec[0], &y.vec[1], &y.vec[2], nullptr, coins, 0, 1, 2, 0);
  mlkemPolyGetNoiseX4(&e1.vec[0], &e1.vec[1], &e1.vec[2], &e2, coins, 3, 4, 5, 6);
  mlkemPolyvecNtt(&y);
  mlkemPolyvecMulcacheCompute(&cache, &y);
  for (int i = 0; i < kMlkemK; ++i) {
    mlkemPolyvecBasemulAccCached(&u.vec[i], &a[i], &y,
                                 &cache);
  }
  mlkemPolyvecBasemulAccCached(&v, &that, &y, &cache);
  // The inverse transform supplies the factor 2^16 that cancels the 2^-16 of the products, so
  // mlkemPolyvecToMont is not needed here. Noise and message follow because they are outside the
  // NTT domain.
  mlkemPolyvecInvNttToMont(&u);
  mlkemPolyInvNttToMont(&v);
  mlkemPolyvecAdd(&u, &e1);
  mlkemPolyAdd(&v, &e2);
  mlkemPolyAdd(&v, &k);
  mlkemPolyvecReduce(&u);
  mlkemPolyReduce(&v);
  mlkemPolyvecCompressDu(ct, &u);
  mlkemPolyCompressDv(ct + kMlkemPolyvecCompressedBytesDu, &v);

  secureZero(rho, sizeof rho);
  secureZero(&that, sizeof that);
  secureZero(&k, sizeof k);
  secureZero(a, sizeof a);
  secureZero(&y, sizeof y);
  secureZero(&e1, sizeof e1);
  secureZero(&e2, sizeof e2);
  secureZero(&u, sizeof u);
  secureZero(&v, sizeof v);
  secureZero(&cache, sizeof cache);
  return 0;
}

int mlkemIndcpaDec(uint8_t m[32], const uint8_t ct[1088], const uint8_t sk[1152]) {
  mlkemPolyvec u;
  mlkemPoly v;
  mlkemPolyvec shat;
  mlkemPolyvecMulcache cache;
  mlkemPoly w;
  mlkemPolyvecDecompressDu(&u, ct);
  mlkemPolyDecompressDv(&v, ct + kMlkemPolyvecCompressedBytesDu);
  mlkemPolyvecFromBytes(&shat, sk);
  mlkemPolyvecNtt(&u);
  mlkemPolyvecMulcacheCompute(&cache, &u);
  mlkemPolyvecBasemulAccCached(&w, &shat, &u, &cache);
  mlkemPolyInvNttToMont(&w);
  mlkemPolySub(&v, &w);
  // The difference is the message, as values near 0 or 1665, plus noise; mlkemPolyToMsg needs it
  // in 0..3328.
  mlkemPolyReduce(&v);
  mlkemPolyToMsg(m, &v);
  secureZero(&u, sizeof u);
  secureZero(&v, sizeof v);
  secureZero(&shat, sizeof shat);
  secureZero(&cache, sizeof cache);
  secureZero(&w, sizeof w);
  return 0;
}

// Unpacks, reduces and repacks the vector, then compares the bytes. A coefficient of 3329 or more
// changes on the way, for example 4095 becomes 766, so its encoding no longer matches. The
// trailing 32 bytes, rho, are not compared.
int mlkemCheckPk(const uint8_t pk[1184]) {
  mlkemPolyvec p;
  uint8_t again[kMlkemPolyvecBytes];
  mlkemPolyvecFromBytes(&p, pk);
  mlkemPolyvecReduce(&p);
  mlkemPolyvecToBytes(again, &p);
  int result = ctVerdict(ctDiff(again, pk, kMlkemPolyvecBytes));
  secureZero(&p, sizeof p);
  secureZero(again, sizeof again);
  return result;
}

int mlkemCheckSk(const uint8_t sk[2400]) {
  uint8_t hash[32];
  mlkemSha3_256(hash, sk + kMlkemIndcpaSecretKeyBytes, kMlkemPublicKeyBytes);
  int result = ctVerdict(ctDiff(hash, sk + kPkHashOffset, 32));
  secureZero(hash, sizeof hash);
  return result;
}

int mlkemKeypairDerand(uint8_t pk[1184], uint8_t sk[2400], const uint8_t coins[64]) {
  mlkemIndcpaKeypairDerand(pk, sk, coins);
  std::memcpy(sk + kMlkemIndcpaSecretKeyBytes, pk, kMlkemPublicKeyBytes);
  mlkemSha3_256(sk + kPkHashOffset, pk, kMlkemPublicKeyBytes);
  std::memcpy(sk + kZOffset, coins + 32, 32);
  return 0;
}

int mlkemEncapsDerand(uint8_t ct[1088], uint8_t ss[32], const uint8_t pk[1184],
                      const uint8_t coins[32]) {
  if (mlkemCheckPk(pk) != 0) return -1;
  uint8_t buf[64];  // m || H(pk)
  uint8_t kr[64];   // K || r
  std::memcpy(buf, coins, 32);
  mlkemSha3_256(buf + 32, pk, kMlkemPublicKeyBytes);
  mlkemSha3_512(kr, buf, sizeof buf);
  int result = mlkemIndcpaEnc(ct, buf, pk, kr + 32);
  if (result == 0) std::memcpy(ss, kr, 32);
  secureZero(buf, sizeof buf);
  secureZero(kr, sizeof kr);
  return result;
}

int mlkemDecaps(uint8_t ss[32], const uint8_t ct[1088], const uint8_t sk[2400]) {
  if (mlkemCheckSk(sk) != 0) return -1;
  uint8_t buf[64];  // m' || H(pk)
  uint8_t kr[64];   // K' || r'
  uint8_t tmp[32 + kMlkemCiphertextBytes];  // c', then z || c
  mlkemIndcpaDec(buf, ct, sk);
  std::memcpy(buf + 32, sk + kPkHashOffset, 32);
  mlkemSha3_512(kr, buf, sizeof buf);
  mlkemIndcpaEnc(tmp, buf, sk + kMlkemIndcpaSecretKeyBytes, kr + 32);
  // All ones when the ciphertexts differ.
  uint8_t fail = static_cast<uint8_t>(ctVerdict(ctDiff(ct, tmp, kMlkemCiphertextBytes)));
  // The comparison must be finished before this line, because z || c overwrites c' in tmp.
  std::memcpy(tmp, sk + kZOffset, 32);
  std::memcpy(tmp + 32, ct, kMlkemCiphertextBytes);
  mlkemShake256(ss, 32, tmp, sizeof tmp);
  for (int i = 0; i < 32; ++i) {
    // Both candidate secrets are computed and the mask picks one: 0xFF keeps the hash of z || c, 0
    // keeps K'. A ciphertext mismatch is therefore not reported through the return value.
    ss[i] = static_cast<uint8_t>((ss[i] & fail) | (kr[i] & static_cast<uint8_t>(~fail)));
  }
  secureZero(tmp, sizeof tmp);
  secureZero(kr, sizeof kr);
  secureZero(buf, sizeof buf);
  return 0;
}

}  // namespace kelvo_monitoring
