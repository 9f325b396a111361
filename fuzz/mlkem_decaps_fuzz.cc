// ML-KEM-768 decapsulation and the key checks over arbitrary secret keys and ciphertexts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pq/mlkem.h"

using namespace kelvo_monitoring;

// Lays the input out as a secret key followed by a ciphertext, decapsulates it, then runs the key
// checks on the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    // Short input is filled up with zeros and longer input is cut, so both pointers below have
    // their full length to read.
    input.resize(kMlkemSecretKeyBytes + kMlkemCiphertextBytes, 0);
    const std::uint8_t* sk = input.data();
    const std::uint8_t* ct = sk + kMlkemSecretKeyBytes;
    std::uint8_t ss[kMlkemSharedSecretBytes];
    std::memset(ss, 0xA5, sizeof ss);
    const int result = mlkemDecaps(ss, ct, sk);
    // A damaged key or ciphertext may give either result; a third value stops the run.
    if (result != 0 && result != -1) __builtin_trap();
    (void)mlkemCheckSk(sk);
    (void)mlkemCheckPk(sk + kMlkemIndcpaSecretKeyBytes);
    return 0;
}
