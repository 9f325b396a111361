#pragma once
// Sets TZ for one scope and makes the C library read it; the old zone comes back afterwards.
#include <ctime>
#include <memory>
#include <string>

#include "support/scoped_env.h"

namespace kelvo_test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) : env_(std::make_unique<ScopedEnv>("TZ", zone)) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace kelvo_test
