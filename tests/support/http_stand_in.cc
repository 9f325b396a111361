/*
 * Runs a scriptable HTTP or HTTPS server for tests on a thread of its own. The constructor returns
 * once the server is running on a loopback port, and the test may then add or replace answers at
 * any time. A request is recorded, offered to the interceptor, then answered by the handler of its
 * exact path or else by the first matching pattern, with 404 as the last resort. One mutex guards
 * the script and the records, and it is released before test code runs. The response builders
 * shape bodies that a content provider later trickles, repeats, cuts or stalls.
 */
#include "support/http_stand_in.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kelvo_test {
namespace {

// Answers with `stream`: its pieces are written as the client takes them; returning false from the
// provider closes the connection.
void sendStreamed(httplib::Response& res, std::shared_ptr<const StreamedBody> stream, const std::string& contentType) {
    const std::size_t held = stream->data ? stream->data->size() : 0;
    // `repeatedTo` counts only above the data's size: with 4 bytes held and `repeatedTo` 10, the
    // announced size is 10 and the pieces are 4, 4 and 2 bytes.
    const std::size_t size = held > 0 && stream->repeatedTo > held ? stream->repeatedTo : held;
    // The lambda keeps its own reference to the stream, because the provider runs after the
    // handler's response object is gone.
    res.set_content_provider(
        size, contentType, [stream, held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Comes before the subtraction below: `cutAfter - offset` is unsigned and would wrap
            // for an offset beyond the cut.
            if (offset >= stream->cutAfter) return false;
            // The wait holds a server thread until the flag turns true, so the flag has to be set
            // before the server can be shut down.
            if (stream->stalledUntil) {
                while (!stream->stalledUntil->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
            }
            // The first piece goes out at once. The client may have left during a pause, hence the
            // check before writing again.
            if (offset > 0 && stream->pauseMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stream->pauseMs));
                if (!sink.is_writable()) return false;
            }
            // Position inside the held data: with 10 bytes held, offset 25 gives 5, and `held -
            // at` then limits the piece to the 5 bytes left before the data starts over.
            const std::size_t at = held > 0 ? offset % held : 0;
            const std::size_t piece = std::min(
                {length, std::max<std::size_t>(stream->chunkBytes, 1), stream->cutAfter - offset, held - at});
            return sink.write(stream->data->data() + at, piece);
        });
}

// The stream of `response`, made from its body when it has none yet.
std::shared_ptr<StreamedBody> streamOf(const StandInResponse& response) {
    // Copies the settings, not the bytes, so that changing the chunk size or the cut leaves other
    // responses with the same stream untouched.
    auto stream = response.stream ? std::make_shared<StreamedBody>(*response.stream) : std::make_shared<StreamedBody>();
    if (!stream->data) stream->data = std::make_shared<const std::string>(response.body);
    return stream;
}

}  // namespace

StandInResponse sharedBodyResponse(int status, std::shared_ptr<const std::string> body, std::string contentType) {
    StandInResponse response(status, "", std::move(contentType));
    auto stream = std::make_shared<StreamedBody>();
    stream->data = std::move(body);
    // Pieces of 1 MiB instead of the default 64 KiB, so a large body needs fewer provider calls.
    stream->chunkBytes = 1 << 20;
    response.stream = std::move(stream);
    return response;
}

StandInResponse trickledResponse(StandInResponse response, std::size_t chunkBytes, int pauseMs) {
    // Starting from the existing stream lets the builders be combined: a cut set earlier survives,
    // and so does a pause when `cutResponse` is applied afterwards.
    auto stream = streamOf(response);
    stream->chunkBytes = chunkBytes;
    stream->pauseMs = pauseMs;
    response.stream = std::move(stream);
    return response;
}

StandInResponse cutResponse(StandInResponse response, std::size_t afterBytes) {
    auto stream = streamOf(response);
    stream->cutAfter = afterBytes;
    response.stream = std::move(stream);
    return response;
}

StandInResponse chunkedCutResponse(StandInResponse response, std::size_t afterBytes) {
    char size[32];
    // The chunk size line is hexadecimal: a body of 26 bytes gets the head "1a\r\n", 4 bytes long.
    // With `afterBytes` 10 the connection then closes after 14 bytes. The size is taken from
    // `body`, so the response must not carry a stream already.
    std::snprintf(size, sizeof size, "%zx\r\n", response.body.size());
    const std::string head = size;
    response.body = head + response.body + "\r\n0\r\n\r\n";
    response.headers.emplace("Transfer-Encoding", "chunked");
    return cutResponse(std::move(response), head.size() + afterBytes);
}

StandInResponse redirectResponse(int status, const std::string& location) {
    StandInResponse response(status, "<html><body><a href=\"" + location + "\">moved</a></body></html>", "text/html");
    response.headers.emplace("Location", location);
    return response;
}

// State shared by the test's threads and the server's. `mutex` guards `handlers`, `patterns`,
// `interceptor` and `requests`. `server_ptr` has to stay declared before `server`, which is bound
// to the object it owns.
struct HttpStandIn::Impl {
    explicit Impl(std::unique_ptr<httplib::Server> s) : server_ptr(std::move(s)), server(*server_ptr) {}
    std::unique_ptr<httplib::Server> server_ptr;
    httplib::Server& server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::vector<std::pair<std::regex, Handler>> patterns;
    Interceptor interceptor;
    std::vector<RecordedRequest> requests;
};

HttpStandIn::HttpStandIn() : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>())) {
    start();
}

HttpStandIn::HttpStandIn(const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()))),
      tls_(true) {
    // Checked before `start()`, so a bad certificate or key is reported here and no thread has
    // been started yet.
    if (!impl_->server.is_valid()) throw std::runtime_error("HTTPS stand-in cannot load " + certFile);
    start();
}

void HttpStandIn::start() {
    // Runs on the server's threads, possibly for several requests at once. It captures `this`,
    // which stays valid because the class cannot be copied and the destructor joins the server
    // thread.
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        for (const auto& h : req.headers) rec.headers.emplace(h.first, h.second);
        for (const auto& p : req.params) rec.params.emplace(p.first, p.second);
        rec.body = req.body;
        Handler handler;
        Interceptor interceptor;
        {
            // Only the lookup is locked. The handler and interceptor are copied out and called
            // later without the lock, so they may call `on()` or `requests()` without a deadlock,
            // and a slow one does not hold up other requests.
            std::lock_guard<std::mutex> lock(impl_->mutex);
            impl_->requests.push_back(rec);
            interceptor = impl_->interceptor;
            auto it = impl_->handlers.find(req.path);
            if (it != impl_->handlers.end()) {
                handler = it->second;
            } else {
                // Exact handlers compare the decoded path, patterns the raw one: "/a%20b?x=1" is
                // looked up as "/a b" but matched as "/a%20b". Without a '?' `find` gives npos and
                // the whole target is kept.
                const std::string rawPath = req.target.substr(0, req.target.find('?'));
                for (const auto& [pattern, patternHandler] : impl_->patterns)
                    if (std::regex_match(rawPath, pattern)) {
                        handler = patternHandler;
                        break;
                    }
            }
        }
        std::optional<StandInResponse> intercepted;
        if (interceptor) intercepted = interceptor(rec);
        if (!intercepted && !handler) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        // An intercepted response wins even when the path has a handler, which is then not called.
        StandInResponse out = intercepted ? std::move(*intercepted) : handler(rec);
        if (out.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delayMs));
        res.status = out.status;
        for (const auto& h : out.headers) res.set_header(h.first, h.second);
        if (out.stream) {
            sendStreamed(res, std::move(out.stream), out.contentType);
        } else {
            res.set_content(out.body, out.contentType);
        }
    };
    // One catch-all route per method, so that routing is decided in `dispatch` alone.
    impl_->server.Get(".*", dispatch);
    impl_->server.Post(".*", dispatch);
    impl_->server.Put(".*", dispatch);
    impl_->server.Delete(".*", dispatch);
    impl_->server.Patch(".*", dispatch);
    // Binding happens before the thread starts, so `port_` is final and a failure can be thrown to
    // the caller.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("HTTP stand-in cannot bind 127.0.0.1");
    // The wait that follows keeps the constructor from returning before the server runs, so a test
    // can connect at once and the destructor's `stop()` meets a running server.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpStandIn::~HttpStandIn() {
    // `stop()` makes `listen_after_bind()` return, and the join must finish before `impl_` is
    // destroyed, since the thread uses it. A stalled answer has to be released first or the join
    // keeps waiting.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpStandIn::on(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->handlers[path] = std::move(handler);
}

void HttpStandIn::reply(const std::string& path, StandInResponse response) {
    on(path, [response](const RecordedRequest&) { return response; });
}

void HttpStandIn::replySequence(const std::string& path, std::vector<StandInResponse> responses) {
    if (responses.empty()) throw std::invalid_argument("replySequence needs at least one response");
    // The counter is shared through a pointer because each request calls a copy of the handler; a
    // counter held by value would start at 0 every time. It needs its own mutex, as handlers run
    // outside the server's.
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    on(path, [state, responses = std::move(responses)](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(state->first);
        // Two responses give the indexes 0, 1, 1 and so on: the last one repeats.
        const std::size_t index = std::min(state->second++, responses.size() - 1);
        return responses[index];
    });
}

void HttpStandIn::onPattern(const std::string& pattern, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An invalid pattern throws std::regex_error here, in the test's own call, and nothing is
    // added.
    impl_->patterns.emplace_back(std::regex(pattern), std::move(handler));
}

void HttpStandIn::intercept(Interceptor interceptor) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->interceptor = std::move(interceptor);
}

std::string HttpStandIn::header(const RecordedRequest& request, const std::string& name) {
    // The map orders its keys with regard to case, so a `find` would miss "content-type" when
    // asked for "Content-Type"; hence the scan.
    for (const auto& [key, value] : request.headers)
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

std::string closedPortUrl() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("cannot open a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and `getsockname` reads it back.
    // `listen` is never called, so connections to it are refused.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a socket on 127.0.0.1");
    }
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::string HttpStandIn::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<RecordedRequest> HttpStandIn::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy, because server threads may append as soon as the lock is released.
    return impl_->requests;
}

std::vector<RecordedRequest> HttpStandIn::requestsTo(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    // Compares the decoded path without its query, so "/a?x=1" counts as a request to "/a".
    for (const auto& r : impl_->requests) if (r.path == path) out.push_back(r);
    return out;
}

void HttpStandIn::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace kelvo_test
