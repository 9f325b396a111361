#pragma once
// A local HTTP server on 127.0.0.1 (cpp-httplib) for tests: it records every request and answers
// from a script of handlers set by the test. Runs on its own thread until destroyed. Given a
// certificate and its key it speaks HTTPS instead.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_test {

struct RecordedRequest {
    std::string method;
    std::string path;     // without the query
    std::string target;   // path with the query as sent
    std::multimap<std::string, std::string> headers;
    std::multimap<std::string, std::string> params;  // decoded query parameters
    std::string body;
};

// A body that the stand-in sends piece by piece: `chunkBytes` at a time, `pauseMs` before every
// piece after the first, the connection closed once `cutAfter` bytes are out (the announced
// Content-Length stays the whole size). Shared by every answer that uses it: never copied.
struct StreamedBody {
    std::shared_ptr<const std::string> data;
    std::size_t chunkBytes = 65536;
    int pauseMs = 0;
    std::size_t cutAfter = std::string::npos;
    // Above the data's size: the data is sent over and over until this many bytes are out (a large
    // body that the stand-in never holds whole).
    std::size_t repeatedTo = 0;
    // When set: after the headers nothing is sent until it turns true, and the connection is then
    // closed (a stalled server, released by whoever owns the flag).
    std::shared_ptr<const std::atomic<bool>> stalledUntil;
};

struct StandInResponse {
    StandInResponse(int status_ = 200, std::string body_ = "", std::string contentType_ = "application/json")
        : status(status_), body(std::move(body_)), contentType(std::move(contentType_)) {}
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::multimap<std::string, std::string> headers;
    int delayMs = 0;  // wait this long before answering
    std::shared_ptr<const StreamedBody> stream;  // when set, sent instead of `body`
};

// A response whose body, possibly large, is shared by every answer instead of being copied.
StandInResponse sharedBodyResponse(int status, std::shared_ptr<const std::string> body,
                                   std::string contentType = "application/json");
// `response` with its body sent `chunkBytes` at a time, `pauseMs` apart.
StandInResponse trickledResponse(StandInResponse response, std::size_t chunkBytes, int pauseMs);
// `response` whose connection is closed after `afterBytes` of its body (the headers announce it all).
StandInResponse cutResponse(StandInResponse response, std::size_t afterBytes);
// `response` sent chunked ("Transfer-Encoding: chunked"), its body one chunk whose size line
// announces it all, the connection closed after `afterBytes` of it: a cut in the middle of a chunk.
StandInResponse chunkedCutResponse(StandInResponse response, std::size_t afterBytes);
// A redirect (`status` 301, 302, 307 or 308) to `location`, with a small HTML body.
StandInResponse redirectResponse(int status, const std::string& location);

class HttpStandIn {
public:
    using Handler = std::function<StandInResponse(const RecordedRequest&)>;

    HttpStandIn();
    // HTTPS with the certificate and private key files (PEM).
    HttpStandIn(const std::string& certFile, const std::string& keyFile);
    ~HttpStandIn();
    HttpStandIn(const HttpStandIn&) = delete;
    HttpStandIn& operator=(const HttpStandIn&) = delete;

    // Answers requests for `path` (any method) with `handler`; a later call for the same path
    // replaces the earlier one. Unknown paths get 404.
    void on(const std::string& path, Handler handler);
    // Answers `path` with a fixed response.
    void reply(const std::string& path, StandInResponse response);
    // Answers `path` with `responses` in turn, the last one for every later request.
    void replySequence(const std::string& path, std::vector<StandInResponse> responses);
    // Answers every path that matches the regular expression `pattern` (ECMAScript, the whole path as
    // sent, percent-escapes kept) and has no handler of its own; tried in the order they were added.
    void onPattern(const std::string& pattern, Handler handler);
    // Asked first about every request (after it is recorded): a response it gives is the answer,
    // nullopt leaves the request to the handlers. A later call replaces it; an empty one removes it.
    using Interceptor = std::function<std::optional<StandInResponse>(const RecordedRequest&)>;
    void intercept(Interceptor interceptor);

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>", "https://..." for the HTTPS form.
    std::string url(const std::string& path = "") const;
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();
    // Header `name` of a recorded request (first value, name without regard to case); "" when absent.
    static std::string header(const RecordedRequest& request, const std::string& name);

private:
    struct Impl;
    void start();
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool tls_ = false;
};

// "http://127.0.0.1:<port>" of a port on which nothing listens (bound once, then closed).
std::string closedPortUrl();

}  // namespace kelvo_test
