#pragma once
// Helpers for the post-quantum tests: hex, the fields of the Wycheproof files
// (support/wycheproof_vectors.h) and the accumulated tests' SHAKE-128 stream (through OpenSSL,
// independent of the code under test).
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/wycheproof_vectors.h"

namespace kelvo_pq_test {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string toHex(const uint8_t* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Hex field of a test; null or absent reads as empty.
inline Bytes hexField(const nlohmann::json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return {};
  return fromHex(obj[key].get<std::string>());
}

// SHAKE-128 as an absorbing sink or a squeezing source (OpenSSL EVP).
class OpensslShake128 {
 public:
  OpensslShake128() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_shake128(), nullptr); }
  ~OpensslShake128() { EVP_MD_CTX_free(ctx_); }
  OpensslShake128(const OpensslShake128&) = delete;
  OpensslShake128& operator=(const OpensslShake128&) = delete;

  void absorb(const uint8_t* data, size_t len) { EVP_DigestUpdate(ctx_, data, len); }
  Bytes finish(size_t outlen) {
    Bytes out(outlen);
    EVP_DigestFinalXOF(ctx_, out.data(), outlen);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The stream of SHAKE-128 over the empty input, drawn piece by piece. OpenSSL 3.0 cannot
// squeeze incrementally, so a long prefix is computed once and read from.
class Shake128Stream {
 public:
  explicit Shake128Stream(size_t total) {
    OpensslShake128 shake;
    data_ = shake.finish(total);
  }
  const uint8_t* next(size_t n) {
    EXPECT_LE(pos_ + n, data_.size());
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

}  // namespace kelvo_pq_test
