/*
 * Puts the ML-DSA-65, ML-KEM-768 and SHA-3 primitives, along with a few byte-layout helpers,
 * behind plain functions that answer with an integer code. Pointers are checked before a buffer is
 * touched; then the primitive is called with its outputs first. Sizes of fixed buffers are not
 * passed in, so the caller must supply at least the sizes given by the header's constants. Nothing
 * is kept between calls, and randomness arrives as a seed or coins from the caller.
 */
#include "sdk/native_crypto.h"

#include <cstring>

#include "pq/mldsa.h"
#include "pq/mlkem.h"
#include "pq/mlkem_fips202.h"

namespace kelvo {
namespace {

// A digit's value is its index here: A is 0, a is 26, 0 is 52 and 9 is 61. Reordering the
// characters would change the wallet ids derived from existing keys.
constexpr char kWalletAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Signing goes through the internal routine, so the two bytes that FIPS 204 puts before the
// message are supplied here: 0 for pure mode, then 0 for the length of the context.
constexpr std::uint8_t kPureSignPrefix[2] = {0x00, 0x00};
constexpr std::uint8_t kZeroRnd[32] = {};
constexpr std::uint8_t kEmpty[1] = {0};

// A null data pointer stands for the empty input only together with length 0.
bool badInput(const std::uint8_t* data, std::size_t len) { return data == nullptr && len != 0; }

// Gives the primitives a valid address for a null input. The length passed along is still 0, so
// the value of the byte does not matter.
const std::uint8_t* orEmpty(const std::uint8_t* data) { return data != nullptr ? data : kEmpty; }

}  // namespace

std::int32_t nativeSha3_256(const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
    if (out == nullptr || badInput(data, len)) return -1;
    kelvo_monitoring::mlkemSha3_256(out, orEmpty(data), len);
    return 0;
}

std::int32_t nativeSha3_512(const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
    if (out == nullptr || badInput(data, len)) return -1;
    kelvo_monitoring::mlkemSha3_512(out, orEmpty(data), len);
    return 0;
}

std::int32_t nativeShake256(const std::uint8_t* data, std::size_t len, std::uint8_t* out, std::size_t outlen) {
    if (out == nullptr || badInput(data, len)) return -1;
    kelvo_monitoring::mlkemShake256(out, outlen, orEmpty(data), len);
    return 0;
}

std::int32_t nativeSha3_256Checked(const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
    if (data == nullptr || out == nullptr || len == 0) return -1;
    kelvo_monitoring::mlkemSha3_256(out, data, len);
    return 0;
}

std::int32_t nativeMldsa65KeypairFromSeed(const std::uint8_t* seed, std::uint8_t* pk, std::uint8_t* sk) {
    if (seed == nullptr || pk == nullptr || sk == nullptr) return -1;
    // Whatever nonzero code the primitive returns becomes -1.
    return kelvo_monitoring::mldsaKeypairInternal(pk, sk, seed) == 0 ? 0 : -1;
}

std::int32_t nativeMldsa65Sign(const std::uint8_t* msg, std::size_t msglen, const std::uint8_t* sk,
                               std::uint8_t* sig, std::size_t* siglen) {
    if (sk == nullptr || sig == nullptr || siglen == nullptr || badInput(msg, msglen)) return -1;
    const int rc = kelvo_monitoring::mldsaSignInternal(sig, siglen, orEmpty(msg), msglen, kPureSignPrefix,
                                                       sizeof kPureSignPrefix, kZeroRnd, sk, 0);
    if (rc != 0) {
        // A failed signing leaves no partial signature behind for a caller that overlooks the
        // result. The null checks above return earlier and leave the outputs as they were.
        std::memset(sig, 0, kNativeMldsa65SignatureBytes);
        *siglen = 0;
        return -1;
    }
    return 0;
}

std::int32_t nativeMldsa65Verify(const std::uint8_t* msg, std::size_t msglen, const std::uint8_t* sig,
                                 std::size_t siglen, const std::uint8_t* pk) {
    if (sig == nullptr || pk == nullptr || badInput(msg, msglen)) return -1;
    return kelvo_monitoring::mldsaVerify(sig, siglen, orEmpty(msg), msglen, nullptr, 0, pk) == 0 ? 0 : -1;
}

std::int32_t nativeMlkem768Keypair(const std::uint8_t* coins, std::uint8_t* pk, std::uint8_t* sk) {
    if (coins == nullptr || pk == nullptr || sk == nullptr) return -1;
    // The primitive's code is passed on unchanged, here and in the two functions below, while the
    // ML-DSA functions fold it into 0 or -1.
    return kelvo_monitoring::mlkemKeypairDerand(pk, sk, coins);
}

std::int32_t nativeMlkem768Encaps(const std::uint8_t* pk, const std::uint8_t* coins, std::uint8_t* ct,
                                  std::uint8_t* ss) {
    if (pk == nullptr || coins == nullptr || ct == nullptr || ss == nullptr) return -1;
    return kelvo_monitoring::mlkemEncapsDerand(ct, ss, pk, coins);
}

std::int32_t nativeMlkem768Decaps(const std::uint8_t* ct, const std::uint8_t* sk, std::uint8_t* ss) {
    if (ct == nullptr || sk == nullptr || ss == nullptr) return -1;
    // ML-KEM rejects implicitly: an altered ciphertext gives a different secret, not an error, so
    // a result of 0 does not prove that both sides hold the same secret.
    return kelvo_monitoring::mlkemDecaps(ss, ct, sk);
}

std::int32_t nativeDeriveWalletId(const std::uint8_t* pubkey, std::size_t len, char* out) {
    if (pubkey == nullptr || out == nullptr || len == 0) return -1;
    std::uint8_t number[32];
    kelvo_monitoring::mlkemSha3_256(number, pubkey, len);
    // Each pass divides the whole number by 62 in place, and the remainder is the next digit from
    // the right. If the last two bytes were 3 and 232 and the rest 0, the number is 1000: the
    // first pass leaves 16 with remainder 8 (I), the second leaves 0 with remainder 16 (Q), and
    // the other places become A.
    for (int position = 31; position >= 0; --position) {
        unsigned remainder = 0;
        for (std::uint8_t& byte : number) {
            // The remainder is at most 61, so the value is at most 61 * 256 + 255 = 15871 and its
            // quotient by 62 at most 255, which fits the byte.
            const unsigned value = remainder * 256 + byte;
            byte = static_cast<std::uint8_t>(value / 62);
            remainder = value % 62;
        }
        // 32 digits hold about 190 of the 256 bits, so the identifier is the hash modulo 62^32.
        out[position] = kWalletAlphabet[remainder];
    }
    out[32] = '\0';
    return 0;
}

std::int32_t nativeEncodeTlv(std::uint8_t type, const std::uint8_t* data, std::size_t len, std::uint8_t* out,
                             std::size_t cap, std::size_t* outlen) {
    if (data == nullptr || out == nullptr || outlen == nullptr) return -1;
    // The length field has 16 bits. Testing this first also keeps len + 3 from wrapping in the
    // capacity check below.
    if (len > 65535) return -2;
    if (cap < len + 3) return -3;
    out[0] = type;
    // High byte first: a length of 300 (0x012C) is written as 01 2C.
    out[1] = static_cast<std::uint8_t>(len >> 8);
    out[2] = static_cast<std::uint8_t>(len);
    std::memmove(out + 3, data, len);
    *outlen = len + 3;
    return 0;
}

std::int32_t nativeEncodeKey32(const std::uint8_t* key, std::uint8_t* out) {
    if (key == nullptr || out == nullptr) return -1;
    // These four bytes are 32 as a big-endian 32-bit number, the length of the key that follows.
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x00;
    out[3] = 0x20;
    std::memmove(out + 4, key, 32);
    return 0;
}

std::int32_t nativeXor32(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    // Works index by index, so out may be the same buffer as a or b.
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
    return 0;
}

std::int32_t nativeCopy32(const std::uint8_t* src, std::uint8_t* dst) {
    if (src == nullptr || dst == nullptr) return -1;
    // memmove, so the two ranges may overlap.
    std::memmove(dst, src, 32);
    return 0;
}

std::int32_t nativeCopyBytes(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap,
                             std::size_t* outlen) {
    if ((n > 0 && src == nullptr) || dst == nullptr || outlen == nullptr) return -1;
    // The copy is whole or not made at all: here neither dst nor *outlen has been written.
    if (cap < n) return -2;
    // With n of 0 the source may be null, which memmove does not allow even for zero bytes.
    if (n > 0) std::memmove(dst, src, n);
    *outlen = n;
    return 0;
}

}  // namespace kelvo
