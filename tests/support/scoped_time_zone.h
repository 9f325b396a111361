#pragma once
// Sets TZ for one scope and makes the C library read it; the old zone comes back afterwards. Also
// the local clocks the tests set so: POSIX zones whose offset from UTC puts a chosen local time at
// a given moment.
#include <ctime>
#include <memory>
#include <string>

#include "support/scoped_env.h"

namespace kelvo_test {

// A local clock: a POSIX zone (its offset may carry seconds) `east` seconds east of UTC.
struct LocalClock {
    std::string zone;
    long east = 0;  // seconds east of UTC
    // The local date ("%Y-%m-%d") at `at` on this clock.
    std::string dateAt(std::time_t at) const;
};

// The clock `east` seconds east of UTC; the C library reads offsets up to 24:59:59 either way.
LocalClock clockEastOfUtc(long east);

// The clock on which the local time of day is `localSeconds` at `now`, within 12 hours of UTC
// (so its date may be the day before or after UTC's).
LocalClock clockAt(std::time_t now, long localSeconds);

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
