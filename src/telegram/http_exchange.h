#pragma once
// What the transport saw of one request to a peer (the Bot API, the relay), for the callers that
// decide when to try that peer again.
#include <cstdint>

namespace kelvo_monitoring {

struct HttpExchange {
    long status = 0;                   // the answer's HTTP status; 0 when none came
    bool transport_failed = false;     // no answer: URL refused, connection, TLS, time limit, transfer cut
    std::int64_t retry_after_sec = 0;  // the wait the peer asked for (Retry-After header or the Bot API's
                                       // "parameters"."retry_after"); 0 when it named none
    bool unconfirmed = false;          // a 2xx status came but no success that can be read: a body too
                                       // large, too deeply nested or no JSON, a transfer cut (or timed
                                       // out) after the status, a Bot API answer whose "ok" is not true,
                                       // a relay delivery's answer with nothing in it (an empty body
                                       // or object, no object), a relay upsert answer naming none of
                                       // its modes. The request failed, though the peer may have
                                       // acted on it
};

}  // namespace kelvo_monitoring
