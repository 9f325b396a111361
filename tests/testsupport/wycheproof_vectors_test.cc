// The vector files are part of the repository; one that is missing fails with its path.
#include "support/wycheproof_vectors.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(WycheproofVectors, EveryFileTheTestsReadIsInTheRepository) {
    for (const char* name : {"mldsa_65_sign_seed_test.json", "mldsa_65_verify_test.json",
                             "mlkem_768_keygen_seed_test.json", "mlkem_768_encaps_test.json",
                             "mlkem_768_test.json"}) {
        // Adds the file name to any failure in this pass of the loop.
        SCOPED_TRACE(name);
        // A file that loads but holds no groups fails too, since a loop over its groups would
        // check nothing.
        EXPECT_FALSE(kelvo_test::loadWycheproof(name)["testGroups"].empty());
    }
}

// Relies on mlkem_1024_test.json staying out of the repository; adding that file makes this test
// fail.
TEST(WycheproofVectors, AMissingFileThrowsWithItsPath) {
    try {
        kelvo_test::loadWycheproof("mlkem_1024_test.json");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        // With start position 0, rfind matches only at the very beginning of the message.
        EXPECT_EQ(what.rfind("missing test vector file ", 0), 0u) << what;
        EXPECT_NE(what.find("/tests/data/wycheproof/mlkem_1024_test.json"), std::string::npos) << what;
    }
}

}  // namespace
