/*
 * Builds service key JSON for tests and the encrypted secrets that can go into it, with the
 * ciphers and the key derivation done by the openssl program. encryptedSecret turns a passphrase
 * into a key and passes it to opensslAes256Gcm, which joins separate openssl runs and a tag
 * computed here into one GCM result. Binary data reaches openssl as hex arguments or through files
 * in a temporary directory that lasts for one call. A failing openssl run becomes an exception, so
 * no helper goes on with partial output.
 */
#include "support/service_key_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include "sdk/codec.h"
#include "sdk/crypto_provider.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelvo_test {

namespace {

using Block = std::array<std::uint8_t, 16>;

// Writes two digits per byte, high half first, so 0x0f gives "0f". Leading zeros stay, which keeps
// keys and IVs at their full length on the command line.
std::string hexOf(const ByteVector& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Pairs up digits: pending holds the high half of a byte, or -1 when the next digit starts a new
// one. "0A:1f" gives 0x0a and 0x1f. The input must hold no words, because letters from a to f
// would count as digits.
ByteVector bytesOfHex(const std::string& text) {
    ByteVector bytes;
    int pending = -1;
    for (const char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;  // colons and line ends of openssl's output
        if (pending < 0) {
            pending = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    return bytes;
}

std::string openssl(const std::vector<std::string>& arguments) {
    // An absolute path, so a PATH narrowed by a test does not decide which openssl runs.
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ChildResult result = runChild(argv);
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
    return result.out;
}

ByteVector readBytes(const std::string& path) {
    const std::string text = readText(path);
    return ByteVector(text.begin(), text.end());
}

// AES-256 in counter mode from `counter` over `data` (openssl enc).
ByteVector aesCtr(const ByteVector& key, const ByteVector& counter, const ByteVector& data) {
    TempDir dir;
    const std::string in = dir.write("in", std::string(data.begin(), data.end()));
    // The -iv option takes the whole 16-byte starting counter block here, not the 12-byte GCM IV.
    openssl({"enc", "-aes-256-ctr", "-K", hexOf(key), "-iv", hexOf(counter), "-in", in, "-out", dir.file("out")});
    return readBytes(dir.file("out"));
}

// AES-256 of whole blocks (openssl enc, ECB, no padding).
ByteVector aesEcb(const ByteVector& key, const ByteVector& data) {
    TempDir dir;
    const std::string in = dir.write("in", std::string(data.begin(), data.end()));
    // Without -nopad openssl would append a padding block; with it the input must be a multiple of
    // 16 bytes.
    openssl({"enc", "-aes-256-ecb", "-nopad", "-K", hexOf(key), "-in", in, "-out", dir.file("out")});
    return readBytes(dir.file("out"));
}

// Multiplication in GF(2^128) as NIST SP 800-38D, Algorithm 1, defines it.
Block gfMultiply(const Block& x, const Block& y) {
    // z collects the sum while v steps through y times successive powers of x. Bit 0 is the top
    // bit of byte 0, hence the shift by 7 - i % 8.
    Block z{};
    Block v = y;
    for (int i = 0; i < 128; ++i) {
        if ((x[i / 8] >> (7 - i % 8)) & 1) {
            for (int k = 0; k < 16; ++k) z[k] ^= v[k];
        }
        // Read before the shift below, which pushes this bit out.
        const bool low = v[15] & 1;
        // Runs from the last byte down so that v[k - 1] is still unshifted when its low bit is
        // carried over.
        for (int k = 15; k > 0; --k) v[k] = static_cast<std::uint8_t>((v[k] >> 1) | (v[k - 1] << 7));
        v[0] >>= 1;
        // Reduces by x^128 + x^7 + x^2 + x + 1; in this bit order the low terms are 11100001, or
        // 0xe1.
        if (low) v[0] ^= 0xe1;
    }
    return z;
}

// Folds each block into y by XOR and a multiplication by h. For 20 ciphertext bytes the second
// block holds 4 bytes and 12 zeros, and the length block ends in 0xa0 (160 bits). An empty
// ciphertext leaves the length block alone to absorb.
Block ghash(const Block& h, const ByteVector& ciphertext) {
    Block y{};
    auto absorb = [&](const Block& block) {
        for (int k = 0; k < 16; ++k) y[k] ^= block[k];
        y = gfMultiply(y, h);
    };
    for (std::size_t offset = 0; offset < ciphertext.size(); offset += 16) {
        Block block{};
        for (std::size_t k = 0; k < 16 && offset + k < ciphertext.size(); ++k) block[k] = ciphertext[offset + k];
        absorb(block);
    }
    Block lengths{};  // 64 bits of additional data length (none), 64 bits of ciphertext length
    const std::uint64_t bits = static_cast<std::uint64_t>(ciphertext.size()) * 8;
    for (int k = 0; k < 8; ++k) lengths[15 - k] = static_cast<std::uint8_t>(bits >> (8 * k));
    absorb(lengths);
    return y;
}

}  // namespace

ByteVector opensslPbkdf2Sha256(const std::string& passphrase, const ByteVector& salt, int iterations) {
    // Passphrase and salt go as hex, so that arbitrary bytes pass through the option syntax
    // unchanged.
    const std::string out = openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                     "hexpass:" + hexOf(ByteVector(passphrase.begin(), passphrase.end())), "-kdfopt",
                                     "hexsalt:" + hexOf(salt), "-kdfopt", "iter:" + std::to_string(iterations),
                                     "PBKDF2"});
    return bytesOfHex(out);
}

ByteVector opensslAes256Gcm(const ByteVector& key, const ByteVector& iv, const std::string& plaintext) {
    // Appending a 32-bit 1 to the IV gives J0 for 12-byte IVs only; GCM derives it through GHASH
    // for other lengths.
    if (iv.size() != 12) throw std::invalid_argument("the test helper makes 12-byte IVs only");
    ByteVector j0 = iv;
    j0.insert(j0.end(), {0, 0, 0, 1});
    ByteVector firstCounter = iv;
    firstCounter.insert(firstCounter.end(), {0, 0, 0, 2});
    // Encryption starts at counter 2 because counter 1, J0, is kept for masking the tag. Empty
    // plaintext needs no run, and the result is then the 16-byte tag alone.
    ByteVector ciphertext =
        plaintext.empty() ? ByteVector() : aesCtr(key, firstCounter, ByteVector(plaintext.begin(), plaintext.end()));

    // Two blocks in one buffer, zeros and then J0, so that a single ECB run yields both values.
    ByteVector blocks(16, 0);
    blocks.insert(blocks.end(), j0.begin(), j0.end());
    const ByteVector encrypted = aesEcb(key, blocks);  // E(K, 0^128) = H, then E(K, J0)
    Block h{};
    std::copy(encrypted.begin(), encrypted.begin() + 16, h.begin());
    // Computed before the tag is appended, since GHASH must cover the ciphertext only.
    Block tag = ghash(h, ciphertext);
    for (int k = 0; k < 16; ++k) tag[k] ^= encrypted[16 + k];
    ciphertext.insert(ciphertext.end(), tag.begin(), tag.end());
    return ciphertext;
}

nlohmann::json encryptedSecret(const std::string& passphrase, const std::string& plaintext, const ByteVector& salt,
                               const ByteVector& iv, int iterations) {
    // The fallback count must equal the reader's default, or a secret without the member would not
    // decrypt.
    const ByteVector key = opensslPbkdf2Sha256(passphrase, salt, iterations < 0 ? 210000 : iterations);
    nlohmann::json secret{{"format", "encrypted"},
                          {"salt", kelvo::encodeBase64Url(salt)},
                          {"iv", kelvo::encodeBase64Url(iv)},
                          {"ciphertext", kelvo::encodeBase64Url(opensslAes256Gcm(key, iv, plaintext))}};
    if (iterations >= 0) secret["iterations"] = iterations;
    return secret;
}

ByteVector testSeed(std::uint8_t variant) {
    ByteVector seed(32);
    // The sum wraps at 256: variant 0xf0 gives 0xf0 to 0xff, then 0x00 to 0x0f. Different variants
    // give different seeds.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + variant);
    return seed;
}

std::string publicKeyOf(const ByteVector& seed) {
    return kelvo::encodeBase64Url(kelvo::NativePqCryptoProvider().publicKeyFromSeed(seed));
}

nlohmann::json validServiceKey(const ByteVector& seed, const std::string& walletId, const std::string& relayUrl) {
    // The public key and the secret come from the same seed, so they match; a test that replaces
    // one must replace the other to keep the key valid. The JSON library reads a braced list as an
    // object when each element is a pair that starts with a string.
    return {{"schema", "kelvo.service-key.v1"},
            {"service", "kelvo-relay"},
            {"wallet_id", walletId},
            {"relay_url", relayUrl},
            {"crypto_profile", "kvl-pq-v1"},
            {"dsr",
             {{"id", "dsr-1"},
              {"status", "active"},
              {"delegate_pubkey", publicKeyOf(seed)},
              {"permissions", {{"can_read", true}, {"can_write", false}, {"can_transfer", true}}}}},
            {"secret", {{"format", "plaintext_dev_only"}, {"delegate_secret", kelvo::encodeBase64Url(seed)}}}};
}

}  // namespace kelvo_test
