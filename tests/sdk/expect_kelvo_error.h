#pragma once
// Test helper: checks that a call raises a KelvoError of the given kind with exactly the given message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sdk/kelvo_error.h"

namespace kelvo {

inline void expectKelvoError(const std::function<void()>& call, KelvoError::Kind kind, const std::string& message,
                             const std::string& label = "") {
    try {
        call();
        ADD_FAILURE() << label << ": no error, expected \"" << message << "\"";
    } catch (const KelvoError& error) {
        EXPECT_EQ(error.kind(), kind) << label << ": " << error.what();
        EXPECT_EQ(error.what(), message) << label;
    }
}

}  // namespace kelvo
