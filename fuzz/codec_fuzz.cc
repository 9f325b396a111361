// Hex, base64 and base64url decoders and the identifier validators of the network SDK.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "sdk/codec.h"
#include "sdk/identifiers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelvo_fuzz::asText(data, size);
    kelvo_fuzz::expectNoCrash([&] { (void)kelvo::decodeHex(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)kelvo::parseHexText(text); });
    kelvo_fuzz::expectNoCrash([&] {
        const kelvo::Bytes bytes = kelvo::decodeBase64(text);
        // what decodes must encode back to a text that decodes to the same bytes
        if (kelvo::decodeBase64(kelvo::encodeBase64(bytes)) != bytes)
            __builtin_trap();
    });
    kelvo_fuzz::expectNoCrash([&] {
        const kelvo::Bytes bytes = kelvo::decodeBase64Url(text);
        if (kelvo::decodeBase64Url(kelvo::encodeBase64Url(bytes)) != bytes) __builtin_trap();
    });
    kelvo_fuzz::expectNoCrash([&] { (void)kelvo::parseWalletId(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)kelvo::parseBlockId(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)kelvo::parseEvenHexText(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)kelvo::checkProtocolVersion(text); });
    return 0;
}
