#pragma once
// Flat interface of the SDK over the post-quantum primitives: free functions on caller-owned
// buffers with integer results. 0 success; -1 a required pointer is null or the primitive failed;
// -2 a length is too large; -3 an output capacity is too small. Data may be null only with length 0.
// ML-DSA-65 signing here is pure, with the empty context and an all-zero rnd (deterministic).
#include <cstddef>
#include <cstdint>

namespace kelvo {

inline constexpr std::size_t kNativeSha3_256Bytes = 32;
inline constexpr std::size_t kNativeSha3_512Bytes = 64;
inline constexpr std::size_t kNativeMldsa65SeedBytes = 32;
inline constexpr std::size_t kNativeMldsa65PublicKeyBytes = 1952;
inline constexpr std::size_t kNativeMldsa65SecretKeyBytes = 4032;
inline constexpr std::size_t kNativeMldsa65SignatureBytes = 3309;
inline constexpr std::size_t kNativeMlkem768KeypairCoinsBytes = 64;
inline constexpr std::size_t kNativeMlkem768EncapsCoinsBytes = 32;
inline constexpr std::size_t kNativeMlkem768PublicKeyBytes = 1184;
inline constexpr std::size_t kNativeMlkem768SecretKeyBytes = 2400;
inline constexpr std::size_t kNativeMlkem768CiphertextBytes = 1088;
inline constexpr std::size_t kNativeMlkem768SharedSecretBytes = 32;
inline constexpr std::size_t kNativeWalletIdBytes = 33;  // 32 characters and a NUL

std::int32_t nativeSha3_256(const std::uint8_t* data, std::size_t len, std::uint8_t* out);
std::int32_t nativeSha3_512(const std::uint8_t* data, std::size_t len, std::uint8_t* out);
std::int32_t nativeShake256(const std::uint8_t* data, std::size_t len, std::uint8_t* out, std::size_t outlen);
// As nativeSha3_256, but the empty input is refused too.
std::int32_t nativeSha3_256Checked(const std::uint8_t* data, std::size_t len, std::uint8_t* out);

std::int32_t nativeMldsa65KeypairFromSeed(const std::uint8_t* seed, std::uint8_t* pk, std::uint8_t* sk);
// Writes a 3309-byte signature and its length; on failure the buffer is zeroed and *siglen is 0.
std::int32_t nativeMldsa65Sign(const std::uint8_t* msg, std::size_t msglen, const std::uint8_t* sk,
                               std::uint8_t* sig, std::size_t* siglen);
// 0 when the signature is valid under the empty context, -1 otherwise.
std::int32_t nativeMldsa65Verify(const std::uint8_t* msg, std::size_t msglen, const std::uint8_t* sig,
                                 std::size_t siglen, const std::uint8_t* pk);

std::int32_t nativeMlkem768Keypair(const std::uint8_t* coins, std::uint8_t* pk, std::uint8_t* sk);
std::int32_t nativeMlkem768Encaps(const std::uint8_t* pk, const std::uint8_t* coins, std::uint8_t* ct,
                                  std::uint8_t* ss);
std::int32_t nativeMlkem768Decaps(const std::uint8_t* ct, const std::uint8_t* sk, std::uint8_t* ss);

// Wallet identifier of a public key: SHA3-256 read as a big-endian number, written as 32 base62
// digits (most significant first) and a NUL into out[33].
std::int32_t nativeDeriveWalletId(const std::uint8_t* pubkey, std::size_t len, char* out);

// out := type, len (16-bit big-endian), data; *outlen := len + 3.
std::int32_t nativeEncodeTlv(std::uint8_t type, const std::uint8_t* data, std::size_t len, std::uint8_t* out,
                             std::size_t cap, std::size_t* outlen);
// out[36] := 00 00 00 20 followed by the 32 key bytes.
std::int32_t nativeEncodeKey32(const std::uint8_t* key, std::uint8_t* out);
std::int32_t nativeXor32(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out);
std::int32_t nativeCopy32(const std::uint8_t* src, std::uint8_t* dst);
std::int32_t nativeCopyBytes(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap,
                             std::size_t* outlen);

}  // namespace kelvo
