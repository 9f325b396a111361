/*
 * Carries requests to one storage node and picks the matching replies out of what comes back. The
 * shared state holds the configuration and the connection, and the WebSocket functions open that
 * connection on the first send or receive. Outgoing JSON becomes one text frame. Incoming text
 * messages are gathered until they parse as a document, then filtered by action and id. A request
 * is a send followed by such waits, so unrelated documents that arrive meanwhile are consumed.
 */
#include "sdk/storage_client.h"

#include <chrono>
#include <random>
#include <utility>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "foundation/json_reading.h"
#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = KelvoError::Kind;

// 67108864 bytes is 64 MiB, the limit on text gathered for one document, which may span several
// WebSocket messages.
constexpr std::size_t kMaxPendingJsonBytes = 67108864;

// A parse error that only says the document has not fully arrived yet.
bool isIncompleteJson(const std::string& message, std::size_t pendingLength) {
    return message.find("unexpected end of input") != std::string::npos ||
           message.find("missing closing quote") != std::string::npos ||
           message.find("parse error at line 1, column " + std::to_string(pendingLength + 1) + ":") != std::string::npos;
}

// A string member, empty when absent; the JSON library's type error for a non-object or non-string.
std::string memberText(const nlohmann::json& document, const char* key) {
    return document.value(key, std::string());
}

}  // namespace

StorageClient::StorageClient(KelvoConfig config) : state_(std::make_unique<StorageClientState>()) {
    state_->config = std::move(config);
    // Initialises OpenSSL and loads its error strings before any connection is attempted; no
    // socket is opened here.
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

StorageClient::~StorageClient() {
    // The state is null after a move, and then there is nothing to close.
    if (state_) closeStorageConnection(*state_);
}

StorageClient::StorageClient(StorageClient&& other) noexcept : state_(std::move(other.state_)) {}

StorageClient& StorageClient::operator=(StorageClient&& other) noexcept {
    // Without this check, assigning a client to itself would close its live connection.
    if (this != &other) {
        if (state_) closeStorageConnection(*state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

StorageClientState& StorageClient::state() { return *state_; }

void StorageClient::refreshEndpoints(bool force) { refreshStorageEndpoints(state(), force); }

void StorageClient::close() { closeStorageConnection(state()); }

// Tolerates a moved-from client, unlike the calls that go through state().
bool StorageClient::connected() const { return state_ && state_->connected; }

const KelvoConfig& StorageClient::config() const { return state_->config; }

void StorageClient::sendJson(const nlohmann::json& message) {
    const std::string text = message.dump();
    // The frame is a view into `text`, which stays alive until the send has returned. Opcode 1
    // marks a text frame, and sendBinary uses 2.
    wsSendFrame(state(), 1, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void StorageClient::sendBinary(ByteView data) { wsSendFrame(state(), 2, data); }

// Uses one deadline for the whole wait, so dropped documents and partial text do not extend it.
// Errors other than a timeout pass through unchanged.
nlohmann::json StorageClient::waitForAction(std::string_view action, std::int64_t timeoutMs, std::string_view id) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string pending;
    while (Clock::now() < deadline) {
        std::string message;
        try {
            message = wsReceiveMessage(state(), remainingWaitMs(deadline));
        } catch (const KelvoError& error) {
            if (error.kind() != Kind::timeout) throw;
            throw KelvoError(Kind::timeout, "Storage waitForAction timeout " + describeStorageAction(action, id) + ": " +
                                                error.what());
        }
        // A document may arrive in pieces: `{"a":` fails as incomplete and stays pending, and a
        // following `1}` completes it.
        pending += message;
        if (pending.size() > kMaxPendingJsonBytes)
            throw KelvoError(Kind::protocol, "Storage WebSocket JSON message is too large");
        nlohmann::json document;
        try {
            document = kelvo_monitoring::readBoundedJson(pending);
        } catch (const kelvo_monitoring::JsonTooDeepError&) {
            throw KelvoError(Kind::protocol, kelvo_monitoring::kReplyTooDeep);
        } catch (const nlohmann::json::parse_error& error) {
            if (isIncompleteJson(error.what(), pending.size())) continue;
            throw KelvoError(Kind::protocol, "Storage WebSocket invalid JSON message bytes=" +
                                                 std::to_string(pending.size()) + ": " + error.what());
        }
        // Cleared before the filters run, so that a dropped document is not glued to the front of
        // the next one.
        pending.clear();
        if (!action.empty() && memberText(document, "action") != action) continue;
        if (id.empty()) return document;
        // A "batch_id" settles the match alone: when it differs, the document is dropped whatever
        // its "request_id" says.
        if (document.contains("batch_id")) {
            if (document.at("batch_id").get<std::string>() == id) return document;
            continue;
        }
        // With a named action, a document without "batch_id" is accepted on the action. The
        // request id prefix is compared only when the action is empty.
        if (!action.empty()) return document;
        if (memberText(document, "request_id").starts_with(id)) return document;
    }
    // Reached when the deadline passes between receives, or at once for a timeout of 0 or less.
    // Leftover text means a document was cut short, which is reported as a protocol error instead
    // of a timeout.
    if (pending.empty()) throw KelvoError(Kind::timeout, "Storage waitForAction timeout " + describeStorageAction(action, id));
    throw KelvoError(Kind::protocol, "Storage WebSocket incomplete JSON message " + describeStorageAction(action, id) +
                                         " bytes=" + std::to_string(pending.size()));
}

nlohmann::json StorageClient::request(const nlohmann::json& message, std::int64_t timeoutMs) {
    sendJson(message);
    while (true) {
        // Each pass waits up to the full timeoutMs again, so a skipped "pong" or "heartbeat_ack"
        // restarts the wait.
        nlohmann::json reply = waitForAction("", timeoutMs);
        const std::string action = memberText(reply, "action");
        if (action == "pong" || action == "heartbeat_ack") continue;
        // A reply without "ok" counts as successful unless its status is "error".
        const bool failed = memberText(reply, "status") == "error" || !reply.value("ok", true);
        if (failed) throw KelvoError(Kind::protocol, "Storage error: " + reply.dump());
        return reply;
    }
}

std::int64_t remainingWaitMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A wait of 0 would time out before reading anything. With 1.9 ms left the cast gives 1, and a
    // deadline 5 ms in the past also gives 1.
    return left < 2 ? 1 : left;
}

std::string randomRequestId(const std::string& prefix) {
    std::uint8_t bytes[8];
    // When RAND_bytes fails, the system random device supplies the 8 bytes, one low byte per draw.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        std::random_device device("default");
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device() & 0xFF);
    }
    return prefix + encodeHex(ByteView(bytes, sizeof(bytes)));
}

std::string describeStorageAction(std::string_view action, std::string_view id) {
    // An empty action with id b7 gives "action=* batch_id=b7".
    std::string text = "action=" + (action.empty() ? std::string("*") : std::string(action));
    if (!id.empty()) text += " batch_id=" + std::string(id);
    return text;
}

}  // namespace kelvo
