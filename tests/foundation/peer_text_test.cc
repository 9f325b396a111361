#include "foundation/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_monitoring {
namespace {

TEST(PeerText, ValidUtf8AndAtMost512BytesOnACharacterBoundary) {
    EXPECT_EQ(peerText("short \xff text"), "short \xEF\xBF\xBD text");
    const std::string cyrillic = std::string(511, 'a') + "П" + std::string(1000, 'b');
    EXPECT_EQ(peerText(cyrillic), std::string(511, 'a')) << "the two-byte letter across the cut goes whole";
    const std::string long_text(50 * 1024 * 1024, 'z');
    EXPECT_EQ(peerText(long_text), std::string(512, 'z'));
}

}  // namespace
}  // namespace kelvo_monitoring
