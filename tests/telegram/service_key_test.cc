/*
 * Tests the whole path of a service key: reading the JSON file, finding or decrypting the seed,
 * checking the result against the validation rules, and importing a key file into place. Encrypted
 * inputs are made by test helpers on top of OpenSSL, so the loader is checked against separate
 * encryption code. Most tests start from one good key and change a single member per table row,
 * then compare the exact error text or problem list. Loading and validating are separate steps: a
 * key without a secret loads without an error, and validation reports it.
 */
#include "telegram/service_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/codec.h"
#include "support/service_key_files.h"
#include "support/temp_dir.h"
#include "support/wycheproof_vectors.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::ByteVector;
using kelvo_test::encryptedSecret;
using kelvo_test::TempDir;
using kelvo_test::testSeed;
using kelvo_test::validServiceKey;
using nlohmann::json;

// The tables also use near misses of this text, one with a capital C and one with a trailing
// blank, so the passphrase must be taken exactly as given.
const std::string kPassphrase = "correct horse battery staple";
// 16 bytes of salt and, below, 12 of IV. Fixed values make the ciphertext the same on each run;
// the failure table flips salt byte 0 and IV byte 11, the last one.
const ByteVector kSalt{0x73, 0x61, 0x6c, 0x74, 0x2d, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x31};
const ByteVector kIv{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};

// Copies the secret into the vector type that testSeed returns, so the two can be compared
// directly.
ByteVector bytesOf(const SecretBytes& secret) { return ByteVector(secret.begin(), secret.end()); }

// The text that gets encrypted is a small JSON object, not the seed alone; the loader parses it
// after decryption.
std::string secretPlaintext(const ByteVector& seed) {
    return json{{"delegate_secret", kelvo::encodeBase64Url(seed)}}.dump();
}

// A valid key whose seed is encrypted under kPassphrase (openssl command line).
json encryptedKey(int iterations = 1000) {
    // The secret member is replaced as a whole, so no plaintext seed stays in that object to
    // satisfy the loader without decryption.
    json key = validServiceKey(testSeed());
    key["secret"] = encryptedSecret(kPassphrase, secretPlaintext(testSeed()), kSalt, kIv, iterations);
    return key;
}

// Turns the outcome of a load into one string. Success gives a marker text that matches none of
// the expected errors, so a load that should have failed shows up in the comparison.
std::string errorOf(const std::string& path, const std::string& passphrase) {
    try {
        loadServiceKey(path, passphrase);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// Changes one bit and encodes again, so the text is still valid base64url and the failure has to
// come from decryption, not from decoding. An index past the end throws.
std::string flip(const std::string& base64url, std::size_t index) {
    kelvo::Bytes bytes = kelvo::decodeBase64Url(base64url);
    bytes.at(index) ^= 0x01;
    return kelvo::encodeBase64Url(bytes);
}

// A full round trip: the seed must come back byte for byte, and plaintext_secret must be false
// because it was stored encrypted. The loaded key also has to pass validation as it is.
TEST(ServiceKeyLoad, DecryptsWhatTheOpensslCommandLineEncrypted) {
    TempDir dir;
    const std::string path = dir.write("key.json", encryptedKey().dump());
    const ServiceKey key = loadServiceKey(path, kPassphrase);
    EXPECT_EQ(bytesOf(key.delegate_secret), testSeed());
    EXPECT_FALSE(key.plaintext_secret);
    EXPECT_EQ(key.schema, "kelvo.service-key.v1");
    EXPECT_EQ(key.wallet_id, "AgentWallet0000000000000000000001");
    EXPECT_EQ(key.protocol, "v3");
    EXPECT_EQ(key.dsr_id, "dsr-1");
    EXPECT_TRUE(key.can_read);
    EXPECT_FALSE(key.can_write);
    EXPECT_TRUE(key.can_transfer);
    EXPECT_TRUE(validateServiceKey(key).empty());

    // Without an "iterations" member the count is 210000.
    json defaults = encryptedKey(-1);
    EXPECT_EQ(bytesOf(loadServiceKey(dir.write("default.json", defaults.dump()), kPassphrase).delegate_secret),
              testSeed());
}

// A wrong passphrase and altered data must give the same message, so the error does not tell which
// of them was wrong. Faults found before decryption, such as bad encoding or a short ciphertext,
// keep their own texts.
TEST(ServiceKeyLoad, DecryptionFailures) {
    TempDir dir;
    const json good = encryptedKey();
    const std::string decrypt = "cannot decrypt service-key secret: bad passphrase or corrupted key";
    // Works on a fresh copy of the good key, so rows do not affect each other; a null value
    // removes the member instead of storing null.
    auto with = [&](const std::string& member, const json& value) {
        json key = good;
        if (value.is_null()) {
            key["secret"].erase(member);
        } else {
            key["secret"][member] = value;
        }
        return key;
    };
    const std::string ciphertext = good["secret"]["ciphertext"];
    // The authentication tag sits at the end of the ciphertext, so flipping byte 0 damages the
    // encrypted text and flipping byte cipherBytes - 1 damages the tag.
    const std::size_t cipherBytes = kelvo::decodeBase64Url(ciphertext).size();
    // Encrypting an empty text leaves just the 16-byte tag. It verifies under the good key's salt,
    // IV and 1000 iterations, so decryption succeeds and the error moves on to the JSON parser.
    const json tagOnlyValid = kelvo::encodeBase64Url(
        kelvo_test::opensslAes256Gcm(kelvo_test::opensslPbkdf2Sha256(kPassphrase, kSalt, 1000), kIv, ""));
    // Some rows pin the order of checks. With an empty passphrase and a salt of "==", the
    // passphrase error must come first, although that salt cannot be decoded. The length limit is
    // the tag size: 15 bytes are too short, while 16 get as far as verification.
    struct Case {
        std::string label;
        json key;
        std::string passphrase;
        std::string error;  // the whole text, or its beginning when it ends in "*"
    } cases[] = {
        {"wrong passphrase", good, "Correct horse battery staple", decrypt},
        {"passphrase with a trailing blank", good, kPassphrase + " ", decrypt},
        {"empty passphrase", good, "", "encrypted service-key requires --passphrase or service_key_passphrase_file"},
        {"empty passphrase before decoding", with("salt", "=="), "",
         "encrypted service-key requires --passphrase or service_key_passphrase_file"},
        {"changed salt", with("salt", flip(good["secret"]["salt"], 0)), kPassphrase, decrypt},
        {"changed iv", with("iv", flip(good["secret"]["iv"], 11)), kPassphrase, decrypt},
        {"changed ciphertext", with("ciphertext", flip(ciphertext, 0)), kPassphrase, decrypt},
        {"changed tag", with("ciphertext", flip(ciphertext, cipherBytes - 1)), kPassphrase, decrypt},
        {"no iv", with("iv", nullptr), kPassphrase, decrypt},
        {"other iteration count", with("iterations", 1001), kPassphrase, decrypt},
        {"iterations 0", with("iterations", 0), kPassphrase, "PBKDF2 failed"},
        {"iterations as text", with("iterations", "1000"), kPassphrase,
         "[json.exception.type_error.302] type must be number, but is string"},
        {"ciphertext of 15 bytes", with("ciphertext", kelvo::encodeBase64Url(kelvo::Bytes(15, 1))), kPassphrase,
         "encrypted service-key secret is too short"},
        {"no ciphertext", with("ciphertext", nullptr), kPassphrase, "encrypted service-key secret is too short"},
        {"tag only, not verifying", with("ciphertext", kelvo::encodeBase64Url(kelvo::Bytes(16, 1))), kPassphrase,
         decrypt},
        {"tag only, verifying: an empty plaintext", with("ciphertext", tagOnlyValid), kPassphrase,
         "[json.exception.parse_error.101] parse error at line 1, column 1: *"},
        {"padded salt", with("salt", std::string(good["secret"]["salt"]) + "=="), kPassphrase,
         "base64url padding is not allowed"},
        {"ciphertext of one character", with("ciphertext", "A"), kPassphrase, "invalid base64url length"},
        {"standard alphabet", with("iv", "ab+/"), kPassphrase, "invalid base64 character"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("key.json", c.key.dump());
        const std::string error = errorOf(path, c.passphrase);
        // A trailing star means that only the beginning is compared, which leaves the JSON
        // library's own wording after the position open.
        if (!c.error.empty() && c.error.back() == '*') {
            EXPECT_EQ(error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.label;
        } else {
            EXPECT_EQ(error, c.error) << c.label;
        }
        // Also catches a leak in the trailing-blank row, because that passphrase contains this
        // one.
        EXPECT_EQ(error.find(kPassphrase), std::string::npos) << c.label;
    }
}

// A decrypted or stored text that is not JSON is reported without quoting it: it may be the secret.
TEST(ServiceKeyLoad, ParseErrorsDoNotQuoteTheSecret) {
    // The JSON library's parse errors normally end with the last text read, which here would be
    // part of the seed.
    TempDir dir;
    const std::string seedText = kelvo::encodeBase64Url(testSeed());
    json raw = validServiceKey(testSeed());
    // Decryption succeeds with this one, and parsing the decrypted text then fails.
    raw["secret"] = encryptedSecret(kPassphrase, seedText, kSalt, kIv, 1000);  // the bare seed, no JSON
    const std::string truncated = validServiceKey(testSeed()).dump();
    // Ends the file 20 characters into the seed, inside an open string, so the parser stops while
    // it is reading the secret.
    const std::string cut = truncated.substr(0, truncated.find(seedText) + 20);
    for (const std::string& path : {dir.write("raw.json", raw.dump()), dir.write("cut.json", cut)}) {
        const std::string error = errorOf(path, kPassphrase);
        EXPECT_EQ(error.rfind("[json.exception.parse_error.101] parse error at line 1, column ", 0), 0u) << error;
        // Looking for just the first 8 characters also catches a message that quotes a shortened
        // piece of the seed.
        EXPECT_EQ(error.find(seedText.substr(0, 8)), std::string::npos) << error;
    }
}

// A document that parses but is not an object fails at the first member lookup, with the library's
// type error 306. Comments and a second document after the first are refused as parse errors.
TEST(ServiceKeyLoad, FileAndDocumentFailures) {
    TempDir dir;
    EXPECT_EQ(errorOf(dir.file("missing.json"), ""), "cannot read " + dir.file("missing.json"));
    EXPECT_EQ(errorOf(dir.write("list.json", "[1,2]"), ""),
              "[json.exception.type_error.306] cannot use value() with array");
    EXPECT_EQ(errorOf(dir.write("text.json", "\"key\""), ""),
              "[json.exception.type_error.306] cannot use value() with string");
    EXPECT_EQ(errorOf(dir.write("comment.json", "{} // key"), "").rfind("[json.exception.parse_error.101]", 0), 0u);
    EXPECT_EQ(errorOf(dir.write("two.json", "{} {}"), "").rfind("[json.exception.parse_error.101]", 0), 0u);
    // A document nested 100 000 levels deep is refused before it is built (wiping it would recurse).
    const std::string deep = "{\"schema\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(errorOf(dir.write("deep.json", deep), ""), "reply too deeply nested");
}

// Where the secret comes from, in precedence order.
TEST(ServiceKeyLoad, SecretSources) {
    TempDir dir;
    // Each place a secret can come from gets its own seed: 0 for the member inside "secret", 1 for
    // the top level, 2 for the encrypted form. The loaded bytes therefore tell which source was
    // used.
    const std::string seedA = kelvo::encodeBase64Url(testSeed(0));
    const std::string seedB = kelvo::encodeBase64Url(testSeed(1));
    const json encrypted = encryptedSecret(kPassphrase, secretPlaintext(testSeed(2)), kSalt, kIv, 1000);
    json encryptedWithPlain = encrypted;
    encryptedWithPlain["delegate_secret"] = seedA;
    // Presence decides, not value: a null delegate_secret ends the search with no secret, and
    // neither decryption nor the top level is tried. Rows with an encrypted form and an empty
    // passphrase would fail with an error if decryption were attempted. The top level is used only
    // when "secret" is absent, not an object, or of an unknown format.
    struct Case {
        std::string label;
        json secret;  // null: no "secret" member
        bool topLevel;
        std::string passphrase;
        ByteVector expected;
        bool plaintext;
    } cases[] = {
        {"plaintext form", {{"format", "plaintext_dev_only"}, {"delegate_secret", seedA}}, true, "", testSeed(0), true},
        {"plaintext form without a secret ignores the top level", {{"format", "plaintext_dev_only"}}, true, "", {},
         false},
        {"a delegate_secret member wins over the encrypted form", encryptedWithPlain, true, "", testSeed(0), true},
        {"a null delegate_secret member gives no secret", {{"delegate_secret", nullptr}, {"format", "encrypted"}},
         true, "", {}, false},
        {"encrypted form", encrypted, true, kPassphrase, testSeed(2), false},
        {"unknown format falls back to the top level", {{"format", "vault"}}, true, "", testSeed(1), true},
        {"no secret member", nullptr, true, "", testSeed(1), true},
        {"a secret that is not an object", "opaque", true, "", testSeed(1), true},
        {"nothing anywhere", nullptr, false, "", {}, false},
    };
    for (const Case& c : cases) {
        json key = validServiceKey(testSeed());
        // The helper's own secret has to go first, or rows without a "secret" member would still
        // load one.
        key.erase("secret");
        if (!c.secret.is_null()) key["secret"] = c.secret;
        if (c.topLevel) key["delegate_secret"] = seedB;
        const ServiceKey loaded = loadServiceKey(dir.write("key.json", key.dump()), c.passphrase);
        EXPECT_EQ(bytesOf(loaded.delegate_secret), c.expected) << c.label;
        EXPECT_EQ(loaded.plaintext_secret, c.plaintext) << c.label;
    }
}

// Text members accept other JSON types: the number 7 is read as "7" and an object as its compact
// dump. A null protocol gives the default v3, and an empty delegate_pubkey under dsr gives way to
// the top-level one. When both ids are present, id wins over dsr_id.
TEST(ServiceKeyLoad, MembersAndTheirReaders) {
    TempDir dir;
    const json document{{"schema", 7},
                        {"service", {{"name", "relay"}}},
                        {"wallet_id", 1234567890123456},
                        {"protocol", nullptr},
                        {"delegate_pubkey", "top-level-key"},
                        {"dsr",
                         {{"id", "by-id"},
                          {"dsr_id", "by-dsr-id"},
                          {"status", "active"},
                          {"delegate_pubkey", ""},
                          {"permissions", {{"can_read", "yes"}, {"can_write", 2}, {"can_transfer", "Yes"}}}}}};
    const ServiceKey key = loadServiceKey(dir.write("key.json", document.dump()), "");
    EXPECT_EQ(key.schema, "7");
    EXPECT_EQ(key.service, R"({"name":"relay"})");
    EXPECT_EQ(key.wallet_id, "1234567890123456");
    EXPECT_EQ(key.protocol, "v3");
    EXPECT_EQ(key.dsr_id, "by-id");
    EXPECT_EQ(key.dsr_status, "active");
    EXPECT_EQ(key.delegate_pubkey, "top-level-key");
    EXPECT_TRUE(key.can_read);
    EXPECT_TRUE(key.can_write);
    EXPECT_FALSE(key.can_transfer);
    EXPECT_TRUE(key.delegate_secret.empty());

    // A null id counts as absent, so dsr_id is used. Permissions that are not an object grant
    // nothing, and a dsr that is plain text leaves the id empty without an error.
    json other = document;
    other["dsr"] = {{"id", nullptr}, {"dsr_id", "by-dsr-id"}, {"permissions", "all"}};
    const ServiceKey second = loadServiceKey(dir.write("other.json", other.dump()), "");
    EXPECT_EQ(second.dsr_id, "by-dsr-id");
    EXPECT_FALSE(second.can_read);
    other["dsr"] = "inline";
    EXPECT_TRUE(loadServiceKey(dir.write("third.json", other.dump()), "").dsr_id.empty());
}

// Text flags must match exactly, so "Yes" and " yes" are false. Integers are true when nonzero,
// negative ones included, but the floating-point 1.0 is not accepted.
TEST(ServiceKeyReaders, FlagSpellings) {
    struct Case {
        json value;
        bool expected;
    } cases[] = {
        {true, true},       {false, false},  {"yes", true}, {"true", true},      {"1", true},
        {2, true},          {-1, true},      {0, false},    {4294967296, false},  // 2^32 as a 32-bit value is 0
        {"Yes", false},     {"on", false},   {"TRUE", false}, {" yes", false},    {1.0, false},
        {json::array(), false}, {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonBoolField(json{{"f", c.value}}, "f"), c.expected) << c.value.dump();
    // A missing member, or a document that is not an object, reads as false for flags and as the
    // caller's fallback for text; neither throws.
    EXPECT_FALSE(jsonBoolField(json{{"other", true}}, "f"));
    EXPECT_FALSE(jsonBoolField(json::array({true}), "f"));
    EXPECT_EQ(jsonStringField(json{{"n", -3}}, "n", "x"), "-3");
    EXPECT_EQ(jsonStringField(json{{"n", true}}, "n", "x"), "true");
    EXPECT_EQ(jsonStringField(json{{"n", json::array({1, "a"})}}, "n", "x"), R"([1,"a"])");
    EXPECT_EQ(jsonStringField(json{{"n", nullptr}}, "n", "x"), "x");
    EXPECT_EQ(jsonStringField(json("text"), "n", "x"), "x");
}

// Built in memory without the loader, so a test can break one rule at a time. The public key is
// derived from the same seed as the secret, which the match check needs.
ServiceKey usableKey() {
    ServiceKey key;
    key.schema = "kelvo.service-key.v1";
    key.wallet_id = "AgentWallet0000000000000000000001";
    key.crypto_profile = "kvl-pq-v1";
    key.dsr_status = "active";
    key.can_transfer = true;
    key.delegate_pubkey = kelvo_test::publicKeyOf(testSeed());
    const ByteVector seed = testSeed();
    key.delegate_secret.assign(seed.begin(), seed.end());
    return key;
}

// The problems are collected in a fixed order and do not stop at the first. There is no mismatch
// entry here, because public key and secret are only compared when both are present.
TEST(ServiceKeyValidation, AnEmptyKeyHasSevenProblemsInOrder) {
    EXPECT_EQ(validateServiceKey(ServiceKey()),
              (std::vector<std::string>{"service-key schema must be kelvo.service-key.v1", "wallet_id is invalid",
                                        "crypto_profile must be kvl-pq-v1", "DSR rule must be active",
                                        "DSR permissions must include transfer", "DSR delegate_pubkey is required",
                                        "delegate secret is required"}));
    EXPECT_TRUE(validateServiceKey(usableKey()).empty());
}

// Wallet ids may have 16 to 128 characters from letters, digits, underscore and hyphen, so the
// rows with 15 and 129 sit just outside. A seed of the wrong length is reported as a failed
// validation, not as a mismatch.
TEST(ServiceKeyValidation, OneRuleAtATime) {
    const std::string pubkey = kelvo_test::publicKeyOf(testSeed());
    const std::string standardAlphabet = kelvo::encodeBase64(kelvo::decodeBase64Url(pubkey));
    struct Case {
        std::string label;
        // A plain function pointer only takes lambdas without captures. The case that needs the
        // local standardAlphabet is therefore run after the loop.
        void (*change)(ServiceKey&);
        std::vector<std::string> problems;
    } cases[] = {
        {"schema in upper case", [](ServiceKey& k) { k.schema = "KELVO.service-key.v1"; },
         {"service-key schema must be kelvo.service-key.v1"}},
        {"wallet of 15", [](ServiceKey& k) { k.wallet_id = std::string(15, 'a'); }, {"wallet_id is invalid"}},
        {"wallet of 16", [](ServiceKey& k) { k.wallet_id = std::string(16, 'a'); }, {}},
        {"wallet of 128", [](ServiceKey& k) { k.wallet_id = std::string(127, '_') + "-"; }, {}},
        {"wallet of 129", [](ServiceKey& k) { k.wallet_id = std::string(129, 'Z'); }, {"wallet_id is invalid"}},
        {"wallet with a dot", [](ServiceKey& k) { k.wallet_id = "AgentWallet.0000000001"; }, {"wallet_id is invalid"}},
        {"wallet with a non-ASCII byte", [](ServiceKey& k) { k.wallet_id = "AgentWallet\xc3\xa9" "0000000001"; },
         {"wallet_id is invalid"}},
        {"wallet with a blank", [](ServiceKey& k) { k.wallet_id = " AgentWallet0000000001"; }, {"wallet_id is invalid"}},
        {"profile", [](ServiceKey& k) { k.crypto_profile = "kvl-pq-v2"; }, {"crypto_profile must be kvl-pq-v1"}},
        {"rule revoked", [](ServiceKey& k) { k.dsr_status = "revoked"; }, {"DSR rule must be active"}},
        {"rule Active", [](ServiceKey& k) { k.dsr_status = "Active"; }, {"DSR rule must be active"}},
        {"no transfer", [](ServiceKey& k) { k.can_transfer = false; }, {"DSR permissions must include transfer"}},
        {"no public key", [](ServiceKey& k) { k.delegate_pubkey.clear(); }, {"DSR delegate_pubkey is required"}},
        {"no secret", [](ServiceKey& k) { k.delegate_secret.clear(); }, {"delegate secret is required"}},
        {"another seed", [](ServiceKey& k) { k.delegate_secret[0] ^= 1; },
         {"delegate secret does not match DSR delegate_pubkey"}},
        {"padded public key", [](ServiceKey& k) { k.delegate_pubkey += "="; },
         {"delegate secret does not match DSR delegate_pubkey"}},
        {"secret of 31 bytes", [](ServiceKey& k) { k.delegate_secret.pop_back(); },
         {"delegate secret validation failed: ML-DSA-65 seed has invalid length"}},
    };
    for (const Case& c : cases) {
        // A fresh key for each row, so that one change cannot carry over into the next.
        ServiceKey key = usableKey();
        c.change(key);
        EXPECT_EQ(validateServiceKey(key), c.problems) << c.label;
    }
    // The bytes of the key are the same, only spelled in standard base64, and it still counts as a
    // mismatch, like the padded key in the table.
    ServiceKey standard = usableKey();
    standard.delegate_pubkey = standardAlphabet;
    EXPECT_EQ(validateServiceKey(standard), std::vector<std::string>{"delegate secret does not match DSR delegate_pubkey"});
}

// The public key of a published seed (Wycheproof, an independent ML-DSA-65) matches its seed.
TEST(ServiceKeyValidation, PublishedSeedAndPublicKeyMatch) {
    const json group = kelvo_test::loadWycheproof("mldsa_65_sign_seed_test.json")["testGroups"][0];
    const kelvo::Bytes seed = kelvo::decodeHex(group["privateSeed"].get<std::string>());
    ServiceKey key = usableKey();
    key.delegate_secret.assign(seed.begin(), seed.end());
    key.delegate_pubkey = kelvo::encodeBase64Url(kelvo::decodeHex(group["publicKey"].get<std::string>()));
    EXPECT_TRUE(validateServiceKey(key).empty());
    // Pairs the published seed with the key of another seed, so the test also fails if the match
    // check accepts everything.
    key.delegate_pubkey = kelvo_test::publicKeyOf(testSeed());
    EXPECT_EQ(validateServiceKey(key), std::vector<std::string>{"delegate secret does not match DSR delegate_pubkey"});
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A file that
// cannot be read by stat gives 0, which never equals the expected 0600.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The directory etc/kelvo does not exist beforehand, so the import has to create it. The source is
// readable by everyone at 0644, and the copy must not take that mode over.
TEST(ServiceKeyImport, CopiesIntoPlaceOwnerOnly) {
    TempDir dir;
    const std::string content = validServiceKey(testSeed()).dump(2) + "\n";
    const std::string source = dir.write("incoming/key.json", content, 0644);
    // With a mask of 0 nothing is filtered out of a new file's mode, so 0600 can only come from
    // the import itself. The mask belongs to the whole process and is put back after the second
    // import.
    const mode_t previous = ::umask(0);  // the mode must not depend on the umask
    importServiceKey(source, dir.file("etc/kelvo/service-key.json"));
    EXPECT_EQ(kelvo_test::readText(dir.file("etc/kelvo/service-key.json")), content);
    EXPECT_EQ(modeOf(dir.file("etc/kelvo/service-key.json")), 0600u);

    // Importing over an existing file must replace its content and also tighten its mode from 0644
    // to 0600.
    const std::string existing = dir.write("etc/old/service-key.json", "old key", 0644);
    importServiceKey(source, existing);
    ::umask(previous);
    EXPECT_EQ(kelvo_test::readText(existing), content);
    EXPECT_EQ(modeOf(existing), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("etc/old")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"service-key.json"});  // no temporary left behind
}

TEST(ServiceKeyImport, Failures) {
    TempDir dir;
    // Caught by hand because the whole message is compared, including the path; the failure line
    // reports an import that returns normally.
    try {
        importServiceKey(dir.file("nowhere.json"), dir.file("dest.json"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "service-key source not found: " + dir.file("nowhere.json"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("dest.json")));

    // A destination that is a directory stays as it was.
    const std::string source = dir.write("key.json", "{}");
    // The inner directory makes the destination non-empty, and finding it afterwards shows that
    // nothing was removed to make room for the key.
    std::filesystem::create_directories(dir.file("taken/inside"));
    EXPECT_THROW(importServiceKey(source, dir.file("taken")), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken/inside")));
    // A parent that is a file: the file system's error.
    dir.write("plain", "x");
    // filesystem_error is itself a runtime_error, so naming the narrower type checks that the file
    // system's own error gets through.
    EXPECT_THROW(importServiceKey(source, dir.file("plain/key.json")), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace kelvo_monitoring
