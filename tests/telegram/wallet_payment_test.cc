#include "telegram/wallet_payment.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/codec.h"
#include "sdk/crypto_provider.h"
#include "sdk/kelvo_error.h"
#include "support/child_process.h"
#include "support/relay_stand_in.h"
#include "support/service_key_files.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

TEST(PaymentAmount, NineDecimalsAndFreePrices) {
    struct Case {
        std::string price, amount;
        bool free;
    } cases[] = {
        {"0", "0.000000000", true},
        {" 0 ", "0.000000000", true},
        {"0.0", "0.000000000", true},
        {"0.000000000", "0.000000000", true},
        {"\t0.0000000001\n", "0.000000000", true},  // the tenth decimal is cut, not rounded
        {"", "0.000000000", true},
        {"0.000000001", "0.000000001", false},
        {"1.23456789012", "1.234567890", false},
        {"2", "2.000000000", false},
        {"0.5", "0.500000000", false},
        {"0.25", "0.250000000", false},
        {"1.", "1.000000000", false},
        {".5", ".500000000", false},
        {"0.999999999999", "0.999999999", false},
        {"1.5.2", "1.5.2000000", false},  // only the first point counts; the text is not checked
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paymentAmountText(c.price), c.amount) << "[" << c.price << "]";
        EXPECT_EQ(isFreeAmount(paymentAmountText(c.price)), c.free) << "[" << c.price << "]";
    }
}

WalletTransfer fixedTransfer(const std::string& pubkey) {
    WalletTransfer transfer;
    transfer.sender = "AgentWallet0000000000000000000001";
    transfer.receiver = "RelayWa11et000000000000000000001";
    transfer.amount = "0.250000000";
    transfer.microtimestamputc = 1766709797123456ULL;
    transfer.memo = "Ab3dEf6hIj9kLm0p";
    transfer.delegate_pubkey = pubkey;
    return transfer;
}

// SHA3-256 from the openssl command line.
kelvo::Bytes opensslSha3(const std::string& text) {
    kelvo_test::TempDir dir;
    const std::string file = dir.write("text", text);
    const kelvo_test::ChildResult result = kelvo_test::runChild({"/usr/bin/openssl", "dgst", "-sha3-256", "-r", file});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return kelvo::decodeHex(result.out.substr(0, 64));
}

// The published seed and public key of an independent ML-DSA-65 (Wycheproof), or the test seed and
// the project's own key when the test data is missing.
void signingKey(kelvo::Bytes& seed, std::string& pubkey) {
    std::ifstream in(std::string(KELVO_TESTDATA_DIR) + "/wycheproof/mldsa_65_sign_seed_test.json");
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        const json group = json::parse(text.str())["testGroups"][0];
        seed = kelvo::decodeHex(group["privateSeed"].get<std::string>());
        pubkey = kelvo::encodeBase64Url(kelvo::decodeHex(group["publicKey"].get<std::string>()));
        return;
    }
    const kelvo_test::ByteVector fallback = kelvo_test::testSeed();
    seed.assign(fallback.begin(), fallback.end());
    pubkey = kelvo_test::publicKeyOf(fallback);
}

TEST(WalletTransfer, TextBodyAndSignature) {
    kelvo::Bytes seed;
    std::string pubkey;
    signingKey(seed, pubkey);
    const WalletTransfer transfer = fixedTransfer(pubkey);
    const std::string text = walletTransferText(transfer);
    EXPECT_EQ(text,
              "KVLv3|op=transfer|sender=AgentWallet0000000000000000000001|receiver=RelayWa11et000000000000000000001"
              "|amount=0.250000000|microtimestamputc=1766709797123456|memo=Ab3dEf6hIj9kLm0p|delegate_pubkey=" +
                  pubkey);

    const std::string signature = signWithDelegateSecret(text, seed);
    EXPECT_EQ(signature.size(), 4412u);
    EXPECT_EQ(signWithDelegateSecret(text, seed), signature);  // deterministic
    EXPECT_EQ(walletTransferBody(transfer, signature).dump(),
              R"({"amount":"0.250000000","delegate_pubkey":")" + pubkey +
                  R"(","memo":"Ab3dEf6hIj9kLm0p","microtimestamputc":1766709797123456,)"
                  R"("receiver":"RelayWa11et000000000000000000001","sender":"AgentWallet0000000000000000000001",)"
                  R"("sign":")" + signature + R"("})");

    // What is signed is the SHA3-256 digest of the text (digest from the openssl command line).
    const kelvo::NativePqCryptoProvider verifier;
    const kelvo::Bytes publicKey = kelvo::decodeBase64Url(pubkey);
    const kelvo::Base64Url sign = kelvo::makeBase64Url(signature);
    EXPECT_TRUE(verifier.verify(opensslSha3(text), sign, publicKey));
    EXPECT_FALSE(verifier.verify(kelvo::Bytes(text.begin(), text.end()), sign, publicKey));
    EXPECT_FALSE(verifier.verify(opensslSha3(text + " "), sign, publicKey));
}

TEST(WalletTransfer, TheRelaysLedgerBooksOnlyWhatVerifies) {
    kelvo::Bytes seed;
    std::string pubkey;
    signingKey(seed, pubkey);
    const WalletTransfer transfer = fixedTransfer(pubkey);
    const json body = walletTransferBody(transfer, signWithDelegateSecret(walletTransferText(transfer), seed));

    kelvo_test::TransferLedger ledger;
    kelvo_test::RelayStandIn relay;
    relay.acceptTransfers(ledger);
    httplib::Client client("127.0.0.1", relay.http().port());
    auto post = [&client](const json& document) {
        const auto answer = client.Post("/wallet/transfer", document.dump(), "application/json");
        return answer ? answer->status : -1;
    };
    json changedAmount = body;
    changedAmount["amount"] = "0.250000001";
    json changedTime = body;
    changedTime["microtimestamputc"] = transfer.microtimestamputc + 1;
    json changedSignature = body;
    std::string sign = body["sign"];
    sign[100] = sign[100] == 'A' ? 'B' : 'A';
    changedSignature["sign"] = sign;
    EXPECT_EQ(post(changedAmount), 401);
    EXPECT_EQ(post(changedTime), 401);
    EXPECT_EQ(post(changedSignature), 401);
    EXPECT_TRUE(ledger.bookings().empty());
    EXPECT_EQ(post(body), 200);
    EXPECT_EQ(post(body), 200);  // the same signed transfer again is not booked twice
    ASSERT_EQ(ledger.bookings().size(), 1u);
    EXPECT_EQ(ledger.bookings()[0].body, body);
    EXPECT_EQ(ledger.attempts(), 5u);
}

TEST(WalletTransfer, SigningNeedsAThirtyTwoByteSeed) {
    const kelvo::Bytes shortSeed(31, 7);
    try {
        signWithDelegateSecret("KVLv3", shortSeed);
        ADD_FAILURE() << "no error";
    } catch (const kelvo::KelvoError& error) {
        EXPECT_EQ(std::string(error.what()), "ML-DSA-65 seed has invalid length");
    }
}

TEST(WalletTransfer, PaymentCodes) {
    std::set<std::string> codes;
    for (int i = 0; i < 50; ++i) {
        const std::string code = randomAlphanumeric();
        ASSERT_EQ(code.size(), 16u);
        EXPECT_TRUE(kelvo::isBase62Text(code)) << code;
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 50u);
}

}  // namespace
}  // namespace kelvo_monitoring
