/*
 * Builds fixed-offset POSIX zone strings and works out local dates by arithmetic, without reading
 * TZ.
 */
#include "support/scoped_time_zone.h"

#include <cstdio>
#include <cstdlib>

namespace kelvo_test {

std::string LocalClock::dateAt(std::time_t at) const {
    const std::time_t shifted = at + east;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

LocalClock clockEastOfUtc(long east) {
    const long west = -east;  // POSIX offsets count west of UTC
    const long size = std::labs(west);
    char zone[32];
    // 5400 seconds east gives "KLV-1:30:00".
    std::snprintf(zone, sizeof zone, "KLV%c%ld:%02ld:%02ld", west < 0 ? '-' : '+', size / 3600, size / 60 % 60,
                  size % 60);
    return {zone, east};
}

LocalClock clockAt(std::time_t now, long localSeconds) {
    // At 01:00 UTC a local time of 23:00 gives 82800 - 3600 = 79200, which wraps to -7200: two
    // hours west, the day before.
    long east = localSeconds - static_cast<long>(now % 86400);
    if (east > 43200) east -= 86400;
    if (east < -43200) east += 86400;
    return clockEastOfUtc(east);
}

}  // namespace kelvo_test
