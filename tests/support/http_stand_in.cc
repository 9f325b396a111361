#include "support/http_stand_in.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kelvo_test {

namespace {

void streamBody(httplib::Response& res, const StandInResponse& out) {
    std::string piece;
    const std::string filler = out.body.empty() ? std::string("x") : out.body;
    while (piece.size() < 65536) piece += filler;
    res.set_content_provider(out.streamedBytes, out.contentType,
                             [piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t start = offset % piece.size();
                                 const std::size_t count = std::min(length, piece.size() - start);
                                 return sink.write(piece.data() + start, count);
                             });
}

void cutBody(httplib::Response& res, const StandInResponse& out) {
    const std::string body = out.body.empty() ? std::string("{}") : out.body;
    res.set_content_provider(body.size(), out.contentType,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body.data(), body.size() / 2);
                                 return false;  // the connection is closed with the body unfinished
                             });
}

}  // namespace

struct HttpStandIn::Impl {
    explicit Impl(std::unique_ptr<httplib::Server> s) : server_ptr(std::move(s)), server(*server_ptr) {}
    std::unique_ptr<httplib::Server> server_ptr;
    httplib::Server& server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::vector<std::pair<std::regex, Handler>> patterns;
    std::vector<RecordedRequest> requests;
};

HttpStandIn::HttpStandIn() : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>())) {
    start();
}

HttpStandIn::HttpStandIn(const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()))),
      tls_(true) {
    if (!impl_->server.is_valid()) throw std::runtime_error("HTTPS stand-in cannot load " + certFile);
    start();
}

void HttpStandIn::start() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        for (const auto& h : req.headers) rec.headers.emplace(h.first, h.second);
        for (const auto& p : req.params) rec.params.emplace(p.first, p.second);
        rec.body = req.body;
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            impl_->requests.push_back(rec);
            auto it = impl_->handlers.find(req.path);
            if (it != impl_->handlers.end()) {
                handler = it->second;
            } else {
                const std::string rawPath = req.target.substr(0, req.target.find('?'));
                for (const auto& [pattern, patternHandler] : impl_->patterns)
                    if (std::regex_match(rawPath, pattern)) {
                        handler = patternHandler;
                        break;
                    }
            }
        }
        if (!handler) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        StandInResponse out = handler(rec);
        if (out.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delayMs));
        res.status = out.status;
        for (const auto& h : out.headers) res.set_header(h.first, h.second);
        if (out.streamedBytes > 0)
            streamBody(res, out);
        else if (out.cutConnection)
            cutBody(res, out);
        else
            res.set_content(out.body, out.contentType);
    };
    impl_->server.Get(".*", dispatch);
    impl_->server.Post(".*", dispatch);
    impl_->server.Put(".*", dispatch);
    impl_->server.Delete(".*", dispatch);
    impl_->server.Patch(".*", dispatch);
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("HTTP stand-in cannot bind 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpStandIn::~HttpStandIn() {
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
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    on(path, [state, responses = std::move(responses)](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(state->first);
        const std::size_t index = std::min(state->second++, responses.size() - 1);
        return responses[index];
    });
}

void HttpStandIn::onPattern(const std::string& pattern, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->patterns.emplace_back(std::regex(pattern), std::move(handler));
}

std::string HttpStandIn::header(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers)
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

StandInResponse streamedResponse(int status, std::size_t bytes, std::string filler) {
    StandInResponse response(status, std::move(filler), "text/plain");
    response.streamedBytes = bytes;
    return response;
}

StandInResponse cutConnectionResponse(std::string body) {
    StandInResponse response(200, std::move(body));
    response.cutConnection = true;
    return response;
}

std::string closedPortUrl() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("cannot open a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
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
    return impl_->requests;
}

std::vector<RecordedRequest> HttpStandIn::requestsTo(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->requests) if (r.path == path) out.push_back(r);
    return out;
}

void HttpStandIn::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace kelvo_test
