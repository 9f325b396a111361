/*
 * Tests the parsers for wallet, zk, nonce and block identifiers, hex text and the protocol
 * markers. Accepted input is checked through the value a parser hands back, rejected input through
 * tables of Rejection entries that expectRejections runs one by one. A case fixes both the kind of
 * error and its full message, so rewording a message breaks these tests.
 */
#include "sdk/identifiers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "expect_kelvo_error.h"

namespace kelvo {
namespace {

// The call is stored and runs only inside expectRejections. The message and label are plain
// pointers, so what they point to must outlive the table; string literals do.
struct Rejection {
    std::function<void()> call;
    KelvoError::Kind kind;
    const char* message;
    const char* label;
};

void expectRejections(const std::vector<Rejection>& cases) {
    for (const Rejection& c : cases) expectKelvoError(c.call, c.kind, c.message, c.label);
}

// 26 letters and 6 digits make 32 characters. The mixed case shows that wallet ids keep their
// case.
const std::string k32 = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

TEST(IdentifiersTest, AcceptedAndNormalised) {
    ASSERT_EQ(k32.size(), 32u);
    EXPECT_EQ(parseWalletId("  " + k32 + " \n").value(), k32);
    EXPECT_EQ(parseWalletId(k32).view(), k32);
    // 12 and 64 are the inclusive limits; 11 and 65 are refused below.
    EXPECT_EQ(parseZkId(std::string(12, 'z')).value(), std::string(12, 'z'));
    EXPECT_EQ(parseZkId(std::string(64, '7')).value(), std::string(64, '7'));
    EXPECT_EQ(parseNonceId(".").value(), ".");
    EXPECT_EQ(parseNonceId(" a-b.c_9 ").value(), "a-b.c_9");
    EXPECT_EQ(parseNonceId(std::string(128, 'n')).value().size(), 128u);
    // Hex is folded to lower case after trimming, unlike the wallet id.
    EXPECT_EQ(parseBlockId(" 0123456789ABCDEF\t").value(), "0123456789abcdef");
    EXPECT_EQ(parseEvenHexText("ABcd").value(), "abcd");
}

TEST(IdentifiersTest, RejectedWithExactMessages) {
    const auto v = KelvoError::Kind::validation;
    const char* wallet = "wallet_id must be 32 base62 characters for Protocol v3";
    const char* zk = "zk_id must be a 12..64 character base62 token";
    const char* nonceEmpty = "nonce_id must be a non-empty token";
    const char* nonceChar = "nonce_id contains an unsupported character";
    const char* block = "block_id must be exactly 16 hex characters";
    const char* even = "hex string must be non-empty and even length";
    // Wallet cases break one rule at a time: k32.substr(1) has 31 characters, and adding a minus
    // restores 32, so only the character set is at fault. For block ids the hex check runs before
    // the length check, which is why empty input reports a missing hex string while 15 digits
    // report the length.
    expectRejections({
        {[] { parseWalletId(k32.substr(1)); }, v, wallet, "wallet 31"},
        {[] { parseWalletId(k32 + "6"); }, v, wallet, "wallet 33"},
        {[] { parseWalletId(k32.substr(1) + "-"); }, v, wallet, "wallet with minus"},
        {[] { parseWalletId(""); }, v, wallet, "wallet empty"},
        {[] { parseZkId(std::string(11, 'z')); }, v, zk, "zk 11"},
        {[] { parseZkId(std::string(65, 'z')); }, v, zk, "zk 65"},
        {[] { parseZkId(std::string(11, 'z') + "_"); }, v, zk, "zk underscore"},
        {[] { parseNonceId(std::string(129, 'n')); }, v, nonceEmpty, "nonce 129"},
        {[] { parseNonceId(""); }, v, nonceEmpty, "nonce empty"},
        {[] { parseNonceId(" \t\r\n"); }, v, nonceEmpty, "nonce blanks"},
        {[] { parseNonceId("a/b"); }, v, nonceChar, "nonce slash"},
        {[] { parseNonceId("a:b"); }, v, nonceChar, "nonce colon"},
        {[] { parseNonceId("a+b"); }, v, nonceChar, "nonce plus"},
        {[] { parseNonceId("a b"); }, v, nonceChar, "nonce inner space"},
        {[] { parseNonceId("a\xC3\xA9"); }, v, nonceChar, "nonce non-ASCII"},
        {[] { parseBlockId("0123456789abcde"); }, v, block, "block 15"},
        {[] { parseBlockId("0123456789abcdef0"); }, v, block, "block 17"},
        {[] { parseBlockId("0123456789abcdeg"); }, v, "expected hex string", "block with g"},
        {[] { parseBlockId(""); }, v, "expected hex string", "block empty"},
        {[] { parseEvenHexText("abc"); }, v, even, "hex odd"},
        {[] { parseEvenHexText(""); }, v, "expected hex string", "hex empty"},
    });
}

TEST(IdentifiersTest, ProtocolMarkers) {
    EXPECT_EQ(checkProtocolVersion("v3"), ProtocolVersion::v3);
    EXPECT_EQ(checkProtocolVersion("3"), ProtocolVersion::v3);
    EXPECT_EQ(checkCryptoProfile("kvl-pq-v1"), CryptoProfile::kvl_pq_v1);
    // Both spellings are read, but v3 is the one written back.
    EXPECT_EQ(protocolVersionText(ProtocolVersion::v3), "v3");
    EXPECT_EQ(cryptoProfileText(CryptoProfile::kvl_pq_v1), "kvl-pq-v1");

    const auto v = KelvoError::Kind::validation;
    const auto u = KelvoError::Kind::unsupported;
    const char* protocol = "only Protocol v3 is supported by the kit SDK foundation";
    const char* profile = "only crypto_profile kvl-pq-v1 is supported";
    std::vector<Rejection> cases;
    // Markers are neither trimmed nor folded, unlike the identifiers, and 03 is not read as a
    // number.
    for (const char* text : {"V3", " v3", "03", "v4", ""})
        cases.push_back({[text] { checkProtocolVersion(text); }, v, protocol, text});
    for (const char* text : {"KVL-PQ-V1", "kvl-pq-v1 ", "kvl-pq-v2"})
        cases.push_back({[text] { checkCryptoProfile(text); }, v, profile, text});
    // The casts make enum values without a name, which end in kind unsupported; bad text fails
    // with kind validation instead.
    cases.push_back({[] { protocolVersionText(static_cast<ProtocolVersion>(1)); }, u, "unsupported protocol version", "code 1"});
    cases.push_back({[] { cryptoProfileText(static_cast<CryptoProfile>(7)); }, u, "unsupported crypto profile", "code 7"});
    expectRejections(cases);
}

}  // namespace
}  // namespace kelvo
