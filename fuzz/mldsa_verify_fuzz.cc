// ML-DSA-65 verification of arbitrary public keys, signatures, contexts and messages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <algorithm>

#include "pq/mldsa.h"

using namespace kelvo_monitoring;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPublicKey = 1952;
    constexpr std::size_t kSignature = 3309;
    if (size < 2) return 0;
    // first byte: context length (0..255); second: how much of the signature room is used
    const std::size_t ctxlen = data[0];
    std::vector<std::uint8_t> rest(data + 2, data + size);
    rest.resize(std::max(rest.size(), kPublicKey + kSignature + ctxlen), 0);
    const std::uint8_t* pk = rest.data();
    const std::uint8_t* sig = pk + kPublicKey;
    const std::size_t siglen = data[1] == 0 ? kSignature - 1 : kSignature;  // also a short signature
    const std::uint8_t* ctx = sig + kSignature;
    const std::uint8_t* msg = ctx + ctxlen;
    const std::size_t msglen = rest.size() - (kPublicKey + kSignature + ctxlen);
    const int result = mldsaVerify(sig, siglen, msg, msglen, ctx, ctxlen, pk);
    if (result != 0 && result != -1) __builtin_trap();
    return 0;
}
