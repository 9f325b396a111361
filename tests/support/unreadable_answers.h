#pragma once
// The forms of a 2xx answer that cannot be read, as the Bot API and relay stand-ins serve them: a
// page that is no JSON, bytes after the value, nesting past the 128 levels a client reads (also
// around an explicit refusal), a body one byte past the 4 MiB a client takes. Each comes with the
// error text the request fails with.
#include <string>
#include <vector>

#include "support/http_stand_in.h"

namespace kelvo_test {

struct UnreadableAnswer {
    std::string name;
    StandInResponse response;  // status 200
    std::string error;         // the failed request's error text, exactly
};

// The Bot API's forms (sendMessage and editMessageText answers) or the relay's (alert upserts).
std::vector<UnreadableAnswer> unreadableAnswers(bool botApi);

// The 2xx answers of a peer that takes a card but confirms nothing the client can read, as a
// misbehaving proxy gives them. The Bot API's: an HTML page, a success cut after its status (short of
// its Content-Length, or in the middle of a chunk), an empty body, "ok" as a text, "ok" false. The
// relay's: an empty body, a mode of another type, an HTML page, a success cut short.
std::vector<UnreadableAnswer> unconfirmedAnswers(bool botApi);

// `depth` arrays, one inside the other.
std::string nestedArrays(std::size_t depth);

}  // namespace kelvo_test
