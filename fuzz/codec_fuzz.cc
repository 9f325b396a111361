// Hex, base64 and base64url decoders and the identifier validators of the network SDK.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_input.h"
#include "sdk/codec.h"
#include "sdk/identifiers.h"

namespace {

template <typename F>
void expectNoCrash(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelvo_fuzz::asText(data, size);
    expectNoCrash([&] { (void)kelvo::decodeHex(text); });
    expectNoCrash([&] { (void)kelvo::parseHexText(text); });
    expectNoCrash([&] {
        const kelvo::Bytes bytes = kelvo::decodeBase64(text);
        // what decodes must encode back to a text that decodes to the same bytes
        if (kelvo::decodeBase64(kelvo::encodeBase64(bytes)) != bytes)
            __builtin_trap();
    });
    expectNoCrash([&] {
        const kelvo::Bytes bytes = kelvo::decodeBase64Url(text);
        if (kelvo::decodeBase64Url(kelvo::encodeBase64Url(bytes)) != bytes) __builtin_trap();
    });
    expectNoCrash([&] { (void)kelvo::parseWalletId(text); });
    expectNoCrash([&] { (void)kelvo::parseBlockId(text); });
    expectNoCrash([&] { (void)kelvo::parseEvenHexText(text); });
    expectNoCrash([&] { (void)kelvo::checkProtocolVersion(text); });
    return 0;
}
