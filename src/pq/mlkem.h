#pragma once
// ML-KEM-768 (derandomised): key generation from d || z, encapsulation from m and
// decapsulation with implicit rejection, with the encapsulation-key and decapsulation-key
// checks. Returns 0, or -1 when an input check fails (outputs then untouched).

#include <cstddef>
#include <cstdint>

namespace kelvo_monitoring {

inline constexpr size_t kMlkemPublicKeyBytes = 1184;
inline constexpr size_t kMlkemSecretKeyBytes = 2400;
inline constexpr size_t kMlkemIndcpaSecretKeyBytes = 1152;
inline constexpr size_t kMlkemCiphertextBytes = 1088;
inline constexpr size_t kMlkemSharedSecretBytes = 32;
inline constexpr size_t kMlkemKeypairCoinsBytes = 64;
inline constexpr size_t kMlkemEncapsCoinsBytes = 32;

int mlkemKeypairDerand(uint8_t pk[1184], uint8_t sk[2400], const uint8_t coins[64]);
int mlkemEncapsDerand(uint8_t ct[1088], uint8_t ss[32], const uint8_t pk[1184],
                      const uint8_t coins[32]);
int mlkemDecaps(uint8_t ss[32], const uint8_t ct[1088], const uint8_t sk[2400]);
int mlkemCheckPk(const uint8_t pk[1184]);
int mlkemCheckSk(const uint8_t sk[2400]);

int mlkemIndcpaKeypairDerand(uint8_t pk[1184], uint8_t sk[1152], const uint8_t d[32]);
int mlkemIndcpaEnc(uint8_t ct[1088], const uint8_t m[32], const uint8_t pk[1184],
                   const uint8_t coins[32]);
int mlkemIndcpaDec(uint8_t m[32], const uint8_t ct[1088], const uint8_t sk[1152]);

}  // namespace kelvo_monitoring
