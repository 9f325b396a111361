#include "telegram/wallet_payment.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/time_utils.h"
#include "sdk/codec.h"
#include "sdk/crypto_provider.h"
#include "sdk/discovery_http.h"
#include "sdk/kelvo_error.h"
#include "support/child_process.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/service_key_files.h"
#include "support/temp_dir.h"
#include "support/websocket_stand_in.h"
#include "support/wycheproof_vectors.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

TEST(PaymentAmount, NineDecimalsAndFreePrices) {
    struct Case {
        // The amount is the trimmed price with its fraction cut or zero-filled to nine characters.
        // For "1.5.2" the fraction after the first point is "5.2", three characters, so six zeros
        // follow.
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
        // Whether a price is free is decided on the finished amount text, not on the raw price.
        // That is why 0.0000000001 is free: its only non-zero digit is already gone.
        EXPECT_EQ(isFreeAmount(paymentAmountText(c.price)), c.free) << "[" << c.price << "]";
    }
}

// The time and memo are constants here, so that the signed text and the body can be compared in
// full. In a real payment both change from transfer to transfer.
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
    // With -r openssl prints the hex digest first and the file name after it. A SHA3-256 digest
    // has 32 bytes, so the first 64 characters are the whole digest.
    const kelvo_test::ChildResult result = kelvo_test::runChild({"/usr/bin/openssl", "dgst", "-sha3-256", "-r", file});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return kelvo::decodeHex(result.out.substr(0, 64));
}

// The published seed and public key of an independent ML-DSA-65 (Wycheproof).
void signingKey(kelvo::Bytes& seed, std::string& pubkey) {
    // Only the first test group is used. The seed is returned as raw bytes, ready for signing, and
    // the public key as base64url text, the form in which delegate_pubkey carries it.
    const json group = kelvo_test::loadWycheproof("mldsa_65_sign_seed_test.json")["testGroups"][0];
    seed = kelvo::decodeHex(group["privateSeed"].get<std::string>());
    pubkey = kelvo::encodeBase64Url(kelvo::decodeHex(group["publicKey"].get<std::string>()));
}

TEST(WalletTransfer, TextBodyAndSignature) {
    kelvo::Bytes seed;
    std::string pubkey;
    signingKey(seed, pubkey);
    const WalletTransfer transfer = fixedTransfer(pubkey);
    const std::string text = walletTransferText(transfer);
    // The signature covers this exact text, so field order, separators and the nine decimals all
    // matter: a signer and a verifier that differ in one character get different digests.
    EXPECT_EQ(text,
              "KVLv3|op=transfer|sender=AgentWallet0000000000000000000001|receiver=RelayWa11et000000000000000000001"
              "|amount=0.250000000|microtimestamputc=1766709797123456|memo=Ab3dEf6hIj9kLm0p|delegate_pubkey=" +
                  pubkey);

    const std::string signature = signWithDelegateSecret(text, seed);
    // An ML-DSA-65 signature has 3309 bytes. Base64url turns 3 bytes into 4 characters, so 3309 /
    // 3 * 4 = 4412, with no remainder and no padding.
    EXPECT_EQ(signature.size(), 4412u);
    EXPECT_EQ(signWithDelegateSecret(text, seed), signature);  // deterministic
    // nlohmann::json dumps its keys in alphabetical order, which is not the order of the signed
    // text. The time is a bare number in the body, while the amount stays a string and so keeps
    // its trailing zeros.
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
    // The raw text in place of its digest must fail, and so must the digest of a text with one
    // more blank. Without these two checks a verifier that accepts everything would pass.
    EXPECT_FALSE(verifier.verify(kelvo::Bytes(text.begin(), text.end()), sign, publicKey));
    EXPECT_FALSE(verifier.verify(opensslSha3(text + " "), sign, publicKey));
}

TEST(WalletTransfer, TheRelaysLedgerBooksOnlyWhatVerifies) {
    kelvo::Bytes seed;
    std::string pubkey;
    signingKey(seed, pubkey);
    const WalletTransfer transfer = fixedTransfer(pubkey);
    // Signed once. The altered bodies below are copies of this one, so the first two carry a
    // signature that belongs to other content.
    const json body = walletTransferBody(transfer, signWithDelegateSecret(walletTransferText(transfer), seed));

    kelvo_test::TransferLedger ledger;
    kelvo_test::RelayStandIn relay;
    relay.acceptTransfers(ledger);
    httplib::Client client("127.0.0.1", relay.http().port());
    // Gives -1 when there is no HTTP answer at all, so that a broken connection cannot be mistaken
    // for a refusal by the ledger.
    auto post = [&client](const json& document) {
        const auto answer = client.Post("/wallet/transfer", document.dump(), "application/json");
        return answer ? answer->status : -1;
    };
    json changedAmount = body;
    // Off by a single unit in the ninth decimal, the smallest change the amount format can
    // express.
    changedAmount["amount"] = "0.250000001";
    json changedTime = body;
    changedTime["microtimestamputc"] = transfer.microtimestamputc + 1;
    json changedSignature = body;
    std::string sign = body["sign"];
    // The choice between 'A' and 'B' guarantees a different character whatever stood there, and
    // both belong to the base64url alphabet, so the text keeps its length and stays decodable.
    sign[100] = sign[100] == 'A' ? 'B' : 'A';
    changedSignature["sign"] = sign;
    EXPECT_EQ(post(changedAmount), 401);
    EXPECT_EQ(post(changedTime), 401);
    EXPECT_EQ(post(changedSignature), 401);
    EXPECT_TRUE(ledger.bookings().empty());
    EXPECT_EQ(post(body), 200);
    EXPECT_EQ(post(body), 200);  // the same signed transfer again is not booked twice
    // An ASSERT, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(ledger.bookings().size(), 1u);
    EXPECT_EQ(ledger.bookings()[0].body, body);
    // Attempts include what was refused or repeated: three altered bodies plus the good one sent
    // twice make five, against one booking.
    EXPECT_EQ(ledger.attempts(), 5u);
}

TEST(WalletTransfer, SigningNeedsAThirtyTwoByteSeed) {
    // Parentheses give 31 bytes of value 7, one byte short of the required length.
    const kelvo::Bytes shortSeed(31, 7);
    try {
        signWithDelegateSecret("KVLv3", shortSeed);
        // Reached only if signing returns normally. Without it the test would pass when no error
        // is thrown.
        ADD_FAILURE() << "no error";
    } catch (const kelvo::KelvoError& error) {
        EXPECT_EQ(std::string(error.what()), "ML-DSA-65 seed has invalid length");
    }
}

TEST(WalletTransfer, PaymentCodes) {
    std::set<std::string> codes;
    // The set drops duplicates, so 50 entries at the end mean 50 different codes. With 62
    // characters in 16 places a chance repeat is practically impossible.
    for (int i = 0; i < 50; ++i) {
        const std::string code = randomAlphanumeric();
        ASSERT_EQ(code.size(), 16u);
        EXPECT_TRUE(kelvo::isBase62Text(code)) << code;
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 50u);
}

const std::string kRelayWallet = kelvo_test::kPaymentRelayWallet;
const std::string kAgentWallet = kelvo_test::kPaymentAgentWallet;

// The relay's REST API and a small relay network with the agent's service key.
class PayForTemplate : public ::testing::Test {
public:
    // GoogleTest calls this once, before the first test of the suite, so libcurl is initialised
    // before any client uses it.
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }

    // The references are bound to parts of network, which works because members are initialised in
    // the order of their declaration and network stands before them. Moving it below the
    // references would bind them to an object not yet built.
    PayForTemplate() : storage(network.storage), relayA(network.relayA), relayB(network.relayB), ledger(network.ledger) {
        api.serveRestApi();
        kelvo_test::PaymentNetwork::priceList(api, {{"server_alert_basic", "0.25"}, {"text_message", "0.1"}});
        config.telegram.enabled = true;
        config.telegram.api_base = api.apiBase();
        network.configure(config, dir);
    }

    // Replaces the whole answer of the settings route. Prices from an earlier call or from the
    // constructor are gone unless they are given again.
    void setPrices(const json& prices) { api.setRoute("/api/v1/settings", {200, json{{"prices_kvl", prices}}.dump()}); }
    // Writes the file and also points the config at it. Restoring a saved config therefore brings
    // back only the path, not the former content of a file that was overwritten.
    void writeKey(const json& key) { config.telegram.service_key_file = dir.write("service-key.json", key.dump()); }

    // The marker text lets a test see that a successful call leaves the error alone. Since the
    // client is new on each call, it is the payload, not the client, that carries the knowledge of
    // an earlier payment.
    bool pay(json& payload, const std::string& templateName, std::string& error) {
        error = "(untouched)";
        return TelegramClient(config).payForTemplate(payload, templateName, &error);
    }
    std::size_t networkRequests() {
        return relayA.http().requests().size() + relayB.http().requests().size() + storage.connections();
    }

    kelvo_test::TempDir dir;
    kelvo_test::PaymentNetwork network;
    kelvo_test::WebSocketStandIn& storage;
    kelvo_test::RelayStandIn& relayA;
    kelvo_test::RelayStandIn& relayB;
    kelvo_test::TransferLedger& ledger;
    // Stands apart from the two relays of the network: it answers for the wallet and the prices,
    // and the transfers go to relayA and relayB.
    kelvo_test::RelayStandIn api;
    AgentConfig config;
};

TEST_F(PayForTemplate, PaysThePriceToTheRelaysWallet) {
    json payload{{"template", "server_alert_basic"}, {"tx_hash", " "}};  // a blank hash is no payment
    std::string error;
    // Taken before the call, so that the signed time can be checked to lie between this moment and
    // the one after the payment.
    const std::int64_t before = nowMicros();
    ASSERT_TRUE(pay(payload, "server_alert_basic", error)) << error;
    EXPECT_EQ(error, "(untouched)");

    ASSERT_EQ(ledger.bookings().size(), 1u);
    const kelvo_test::TransferLedger::Booking booking = ledger.bookings()[0];
    EXPECT_EQ(booking.relay, relayA.baseUrl());
    const json& body = booking.body;
    EXPECT_EQ(body["sender"], kAgentWallet);
    EXPECT_EQ(body["receiver"], kRelayWallet);
    EXPECT_EQ(body["amount"], "0.250000000");
    EXPECT_EQ(body["delegate_pubkey"], kelvo_test::publicKeyOf(kelvo_test::testSeed()));
    // The time must travel as a JSON number. A quoted one would fail here even with the right
    // digits.
    ASSERT_TRUE(body["microtimestamputc"].is_number_unsigned());
    EXPECT_GE(body["microtimestamputc"].get<std::int64_t>(), before);
    EXPECT_LE(body["microtimestamputc"].get<std::int64_t>(), nowMicros());
    // The memo is random, so it is read back from the booking. The same value has to appear in the
    // payload as payment_code, which ties the message to its transfer.
    const std::string memo = body["memo"];
    EXPECT_TRUE(kelvo::isBase62Text(memo) && memo.size() == 16) << memo;

    // The nested record repeats the hash, payer and code of the top level and adds the receiver
    // and the amount, which stand nowhere else in the payload.
    const json record{{"tx_hash", booking.tx_hash},
                      {"payer_wallet_id", kAgentWallet},
                      {"receiver_wallet_id", kRelayWallet},
                      {"payment_code", memo},
                      {"paid_amount_kvl", "0.250000000"}};
    // Comparing the whole object also proves that the caller's own "template" field is kept and
    // that no further field is added.
    EXPECT_EQ(payload, (json{{"template", "server_alert_basic"},
                             {"payment_mode", "dsr"},
                             {"tx_hash", booking.tx_hash},
                             {"payer_wallet_id", kAgentWallet},
                             {"payment_code", memo},
                             {"payment", record}}));

    // Paid once: nothing more is asked or paid for the same payload.
    api.http().clearRequests();
    // The payload now carries its payment, so the call succeeds without asking for wallet or
    // prices and without a second booking.
    ASSERT_TRUE(pay(payload, "server_alert_basic", error));
    EXPECT_TRUE(api.http().requests().empty());
    EXPECT_EQ(ledger.bookings().size(), 1u);

    // A template without a price of its own costs the "text_message" price.
    json other;
    // A null payload is accepted and becomes an object. It holds no payment yet, so this is a
    // second, separate transfer, and "0.1" is paid as 0.100000000.
    ASSERT_TRUE(pay(other, "daily_digest", error)) << error;
    EXPECT_EQ(other["payment"]["paid_amount_kvl"], "0.100000000");
    EXPECT_EQ(ledger.bookings().size(), 2u);
    EXPECT_EQ(api.requestsTo("/api/v1/wallet").size(), 1u);  // since the clearing above
    EXPECT_EQ(api.requestsTo("/api/v1/settings").size(), 1u);
}

TEST_F(PayForTemplate, NothingToPay) {
    struct Case {
        std::string label;
        void (*setUp)(AgentConfig&, json& prices);
        json payload;
        // Two outcomes count as nothing to pay. If no payment applies or one is already there, the
        // payload stays as it was; if the price turns out to be free, only payment_mode is added.
        json expected;
        bool asksTheRelay;
    } cases[] = {
        {"telegram disabled", [](AgentConfig& c, json&) { c.telegram.enabled = false; }, json::object(),
         json::object(), false},
        {"bot transport", [](AgentConfig& c, json&) { c.telegram.transport = "bot"; c.telegram.bot_token = "t";
                                                       c.telegram.bot_chat_id = "1"; },
         json::object(), json::object(), false},
        {"direct transport", [](AgentConfig& c, json&) { c.telegram.transport = "direct"; c.telegram.bot_token = "t";
                                                          c.telegram.bot_chat_id = "1"; },
         json::object(), json::object(), false},
        {"already paid", [](AgentConfig&, json&) {},
         {{"tx_hash", "t1"}, {"payer_wallet_id", 7}, {"payment_code", "c"}},
         {{"tx_hash", "t1"}, {"payer_wallet_id", 7}, {"payment_code", "c"}}, false},
        {"no price and no default", [](AgentConfig&, json& p) { p = {{"other", "5"}}; }, json::object(),
         {{"payment_mode", "dsr"}}, true},
        {"no price list", [](AgentConfig&, json& p) { p = nullptr; }, {{"text", "x"}},
         {{"payment_mode", "dsr"}, {"text", "x"}}, true},
        {"price zero with blanks", [](AgentConfig&, json& p) { p = {{"server_alert_basic", " 0.000 "}}; },
         json::object(), {{"payment_mode", "dsr"}}, true},
        {"the tenth decimal only", [](AgentConfig&, json& p) { p = {{"text_message", "0.0000000009"}}; },
         json::object(), {{"payment_mode", "dsr"}}, true},
    };
    for (Case& c : cases) {
        AgentConfig saved = config;
        // Starts as null, so a case that leaves it alone gets the same "{}" settings as the "no
        // price list" case. This does not matter to those cases, since they must return before
        // asking for prices.
        json prices;
        c.setUp(config, prices);
        if (prices.is_null()) {
            api.setRoute("/api/v1/settings", {200, "{}"});
        } else if (!prices.empty()) {
            setPrices(prices);
        }
        // Cleared after the set-up, so that the check below sees only the requests of this case.
        api.http().clearRequests();
        std::string error;
        // Having nothing to pay is a success: the result is true, and the message can go out.
        EXPECT_TRUE(pay(c.payload, "server_alert_basic", error)) << c.label << ": " << error;
        EXPECT_EQ(c.payload, c.expected) << c.label;
        EXPECT_EQ(!api.http().requests().empty(), c.asksTheRelay) << c.label;
        // Without this the disabled flag or another transport would carry over, and later cases
        // would return early for the wrong reason.
        config = saved;
        setPrices({{"server_alert_basic", "0.25"}});
    }
    EXPECT_EQ(networkRequests(), 0u);
    EXPECT_EQ(ledger.attempts(), 0u);
}

TEST_F(PayForTemplate, RefusalsBeforeTheTransfer) {
    struct Case {
        std::string label;
        // Receives the fixture itself. Its members are public so that these lambdas can change
        // routes, config and key file.
        std::function<void(PayForTemplate&)> setUp;
        // Empty means that some error text is expected but its wording is left open. "cannot read
        // " is completed with the path in the loop, because the temporary directory is not known
        // in this table.
        std::string error;
    } cases[] = {
        {"wallet unreachable", [](PayForTemplate& t) { t.config.telegram.api_base = kelvo_test::closedPortUrl(); }, ""},
        {"wallet refused", [](PayForTemplate& t) { t.api.setRoute("/api/v1/wallet", {503, "busy", "text/plain"}); },
         "HTTP 503: busy"},
        {"wallet empty", [](PayForTemplate& t) { t.api.setRoute("/api/v1/wallet", {200, R"({"wallet_id":""})"}); },
         "telegram-service wallet_id is empty"},
        {"wallet not of the network",
         [](PayForTemplate& t) { t.api.setRoute("/api/v1/wallet", {200, R"({"wallet_id":"relay_wallet"})"}); },
         "telegram-service wallet_id is invalid: wallet_id must be 32 base62 characters for Protocol v3"},
        {"settings refused", [](PayForTemplate& t) { t.api.setRoute("/api/v1/settings", {500, "{}"}); },
         "HTTP 500: {}"},
        {"key without transfer",
         [](PayForTemplate& t) {
             json key = kelvo_test::validServiceKey(kelvo_test::testSeed(), kAgentWallet, t.relayA.baseUrl());
             // The key is valid in all else, so the refusal can come only from the missing
             // permission.
             key["dsr"]["permissions"]["can_transfer"] = false;
             t.writeKey(key);
         },
         "invalid telegram service-key: DSR permissions must include transfer;"},
        {"two problems",
         [](PayForTemplate& t) {
             json key = kelvo_test::validServiceKey(kelvo_test::testSeed(), "short", t.relayA.baseUrl());
             // Together with the wallet id "short" this makes two faults. Both are reported in one
             // message, each closed by a semicolon, the wallet first.
             key["dsr"]["status"] = "revoked";
             t.writeKey(key);
         },
         "invalid telegram service-key: wallet_id is invalid; DSR rule must be active;"},
        {"no key file", [](PayForTemplate& t) { t.config.telegram.service_key_file = t.dir.file("none.json"); },
         "cannot read "},
        {"encrypted key, no passphrase",
         [](PayForTemplate& t) {
             json key = kelvo_test::validServiceKey(kelvo_test::testSeed(), kAgentWallet, t.relayA.baseUrl());
             key["secret"] = {{"format", "encrypted"}, {"ciphertext", ""}};
             t.writeKey(key);
         },
         "encrypted service-key requires --passphrase or service_key_passphrase_file"},
    };
    for (Case& c : cases) {
        const AgentConfig saved = config;
        c.setUp(*this);
        json payload{{"text", "x"}};
        std::string error;
        EXPECT_FALSE(pay(payload, "server_alert_basic", error)) << c.label;
        if (c.error.empty()) {
            EXPECT_FALSE(error.empty()) << c.label;
        } else if (c.error == "cannot read ") {
            EXPECT_EQ(error, "cannot read " + dir.file("none.json")) << c.label;
        } else {
            EXPECT_EQ(error, c.error) << c.label;
        }
        // A refusal adds nothing, not even payment_mode, so the caller can try again with the same
        // payload.
        EXPECT_EQ(payload, (json{{"text", "x"}})) << c.label;
        config = saved;
        // A case may have changed a route, the config or the key file, so all three are put back.
        // The key needs rewriting because the saved config holds only its path.
        api.serveRestApi();
        api.setRoute("/api/v1/wallet", {200, json{{"wallet_id", kRelayWallet}}.dump()});
        setPrices({{"server_alert_basic", "0.25"}});
        writeKey(kelvo_test::validServiceKey(kelvo_test::testSeed(), kAgentWallet, relayA.baseUrl()));
    }
    EXPECT_EQ(networkRequests(), 0u);  // nothing reached discovery or a relay
}

TEST_F(PayForTemplate, MalformedPriceListsRaise) {
    json payload;
    std::string error;
    api.setRoute("/api/v1/settings", {200, "[]"});
    // A price list of the wrong shape is not reported through the error text: the exception leaves
    // payForTemplate, and a caller has to be ready for it.
    EXPECT_THROW(pay(payload, "server_alert_basic", error), json::type_error);
    setPrices(json::array({"0.25"}));
    EXPECT_THROW(pay(payload, "server_alert_basic", error), json::type_error);
    setPrices({{"server_alert_basic", 0.25}});
    EXPECT_THROW(pay(payload, "server_alert_basic", error), json::type_error);
    // The price of the requested template is fine here, yet the call still throws, so the
    // "text_message" fallback is read as text even when it is not needed.
    setPrices({{"server_alert_basic", "1"}, {"text_message", 1}});
    EXPECT_THROW(pay(payload, "server_alert_basic", error), json::type_error);
    EXPECT_TRUE(payload.is_null());
    EXPECT_EQ(networkRequests(), 0u);
}

TEST_F(PayForTemplate, EncryptedKeyWithItsPassphraseFile) {
    json key = kelvo_test::validServiceKey(kelvo_test::testSeed(), kAgentWallet, relayA.baseUrl());
    const std::string passphrase = "pass phrase";
    // What gets encrypted is a small JSON object with the seed as delegate_secret, not the bare
    // seed.
    key["secret"] = kelvo_test::encryptedSecret(
        passphrase, json{{"delegate_secret", kelvo::encodeBase64Url(kelvo_test::testSeed())}}.dump(),
        {1, 2, 3, 4, 5, 6, 7, 8}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}, 1000);
    writeKey(key);
    // The tab and the newline around the passphrase must be trimmed, while the blank inside it
    // must stay. Mode 0600 leaves the file readable to its owner only.
    config.telegram.service_key_passphrase_file = dir.write("key.pass", "\t" + passphrase + "\n", 0600);
    json payload;
    std::string error;
    ASSERT_TRUE(pay(payload, "server_alert_basic", error)) << error;
    EXPECT_EQ(ledger.bookings().size(), 1u);

    dir.write("key.pass", "other\n", 0600);
    json again;
    // A new payload is needed: the first one counts as paid and would succeed without the key
    // being opened. The failure also shows that the passphrase file is read again for each
    // payment.
    EXPECT_FALSE(pay(again, "server_alert_basic", error));
    EXPECT_EQ(error, "cannot decrypt service-key secret: bad passphrase or corrupted key");
}

TEST_F(PayForTemplate, RelayOrder) {
    struct Case {
        std::string label;
        std::function<void(PayForTemplate&)> setUp;
        bool paid;
        // Compared as a prefix, because the JSON parser's own message follows "invalid JSON
        // response: ".
        std::string error;
        std::size_t bookings;
        std::string bookedBy;  // "A" or "B"
        // Tells a time-out from an answer. Only the time-out moves on to relay B; a refusal, a
        // missing hash or an unreadable body from relay A ends the payment, and B must see no
        // transfer.
        std::size_t transfersToB;
    } cases[] = {
        {"first relay accepts", [](PayForTemplate&) {}, true, "", 1, "A", 0},
        {"first relay gives no answer in time, the second accepts",
         [](PayForTemplate& t) { t.relayA.fail("/wallet/transfer", 200, R"({"tx_hash":"late"})", 2600); }, true, "", 1,
         "B", 1},
        {"first relay answers 402: no other relay is tried",
         [](PayForTemplate& t) { t.relayA.fail("/wallet/transfer", 402, "insufficient funds"); }, false,
         "HTTP 402: insufficient funds", 0, "", 0},
        {"first relay answers 200 without a hash",
         [](PayForTemplate& t) { t.relayA.http().reply("/wallet/transfer", {200, R"({"status":"ok"})"}); }, false,
         "relay transfer response has no tx_hash", 0, "", 0},
        {"first relay answers with a body that is no JSON",
         [](PayForTemplate& t) { t.relayA.fail("/wallet/transfer", 200, "<html>"); }, false, "invalid JSON response: ",
         0, "", 0},
    };
    for (Case& c : cases) {
        // A ledger of its own for each case, so that the booking counts start at zero.
        kelvo_test::TransferLedger fresh;
        relayA.acceptTransfers(fresh);
        relayB.acceptTransfers(fresh);
        relayB.http().clearRequests();
        // Has to follow acceptTransfers, since it puts a bad answer in the place of relay A's
        // accepting one.
        c.setUp(*this);
        json payload;
        std::string error;
        EXPECT_EQ(pay(payload, "server_alert_basic", error), c.paid) << c.label << ": " << error;
        if (c.paid) {
            EXPECT_EQ(error, "(untouched)") << c.label;
        } else {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.label;
            EXPECT_TRUE(payload.is_null()) << c.label;
        }
        EXPECT_EQ(fresh.bookings().size(), c.bookings) << c.label;
        if (c.bookings == 1) {
            EXPECT_EQ(fresh.bookings()[0].relay, c.bookedBy == "A" ? relayA.baseUrl() : relayB.baseUrl()) << c.label;
            EXPECT_EQ(payload["tx_hash"], fresh.bookings()[0].tx_hash) << c.label;
        }
        EXPECT_EQ(relayB.requestsTo("/wallet/transfer").size(), c.transfersToB) << c.label;
    }
}

// A relay that booked the transfer but whose answer came too late: the next relay gets the very
// same signed body, and the network books it once.
TEST_F(PayForTemplate, ALostReplyIsNotPaidTwice) {
    // Relay A books at once and answers only after the delay. In RelayOrder the silent relay books
    // nothing, so this is the harder case.
    relayA.acceptTransfers(ledger, 2600);
    json payload;
    std::string error;
    ASSERT_TRUE(pay(payload, "server_alert_basic", error)) << error;
    const auto sentToA = relayA.requestsTo("/wallet/transfer");
    const auto sentToB = relayB.requestsTo("/wallet/transfer");
    ASSERT_EQ(sentToA.size(), 1u);
    ASSERT_EQ(sentToB.size(), 1u);
    // Same time, memo and signature: this is how the ledger can tell a repeat from a new payment.
    // Signing afresh for the second relay would be booked as another transfer.
    EXPECT_EQ(sentToA[0].body, sentToB[0].body);
    EXPECT_EQ(ledger.attempts(), 2u);
    ASSERT_EQ(ledger.bookings().size(), 1u);
    EXPECT_EQ(ledger.bookings()[0].relay, relayA.baseUrl());
    // The hash came with relay B's answer, yet it is that of the booking made through relay A, so
    // a repeat is answered with the first hash.
    EXPECT_EQ(payload["tx_hash"], ledger.bookings()[0].tx_hash);

    // Both relays silent: not paid, libcurl's time-out text, the same body twice.
    relayB.acceptTransfers(ledger, 2600);
    json unpaid;
    EXPECT_FALSE(pay(unpaid, "server_alert_basic", error));
    // The missing first letter makes the search match both "Timeout" and "timeout".
    EXPECT_NE(error.find("imeout"), std::string::npos) << error;
    // The last request of each relay is meant, because both still hold the one from the first
    // payment.
    EXPECT_EQ(relayA.requestsTo("/wallet/transfer").back().body, relayB.requestsTo("/wallet/transfer").back().body);
    EXPECT_TRUE(unpaid.is_null());
}

TEST_F(PayForTemplate, DiscoveryFailureIsThePaymentsError) {
    relayA.fail("/network/nodes", 503);
    json payload;
    std::string error;
    EXPECT_FALSE(pay(payload, "server_alert_basic", error));
    // Discovery's own message reaches the caller unchanged, and the ledger confirms that no
    // transfer was tried.
    EXPECT_EQ(error, "No live Relay registry and no fresh cached topology");
    EXPECT_EQ(ledger.attempts(), 0u);
}

// The seed never leaves the agent: not in a request, a payload or an error.
TEST_F(PayForTemplate, TheSecretStaysHome) {
    const std::string seedText = kelvo::encodeBase64Url(kelvo_test::testSeed());
    json payload;
    std::string error;
    ASSERT_TRUE(pay(payload, "server_alert_basic", error)) << error;
    const std::string keyText = kelvo_test::readText(config.telegram.service_key_file);
    // Cuts the file 20 characters into the seed, leaving broken JSON that ends in secret text. A
    // parser error that quotes its last input would show it, which makes this the likeliest place
    // for a leak.
    config.telegram.service_key_file = dir.write("cut.json", keyText.substr(0, keyText.find(seedText) + 20));
    json broken;
    EXPECT_FALSE(pay(broken, "server_alert_basic", error));
    // Eight characters are enough to search for: any leak that starts at the beginning of the seed
    // contains them, even if it is shortened afterwards.
    EXPECT_EQ(error.find(seedText.substr(0, 8)), std::string::npos) << error;
    EXPECT_EQ(payload.dump().find(seedText.substr(0, 8)), std::string::npos);
    for (kelvo_test::RelayStandIn* peer : {&api, &relayA, &relayB})
        for (const auto& request : peer->http().requests())
            EXPECT_EQ(request.body.find(seedText.substr(0, 8)), std::string::npos) << request.path;
}

}  // namespace
}  // namespace kelvo_monitoring
