/*
 * Works on URLs as plain text, without a full parser. The normalisers bring different spellings to
 * one form, so that dedupeTrimmed can compare entries as strings and joinUrl can append paths. The
 * loopback tests share urlHost, which isolates the host first, and they never resolve a name.
 */
#include "sdk/endpoint_url.h"

#include <arpa/inet.h>

#include <cctype>
#include <set>

namespace kelvo {
namespace {

void dropTrailingSlashes(std::string& text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// substr clamps its length, so a text shorter than the prefix compares unequal instead of failing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Host part of an http(s) URL without port, brackets kept for IPv6, lower-cased; empty when none.
std::string urlHost(std::string_view url) {
    std::size_t start = 0;
    if (startsWith(url, "http://")) start = 7;
    else if (startsWith(url, "https://")) start = 8;
    else return {};
    std::string_view authority = url.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (startsWith(host, "[")) {
        // The colons inside brackets belong to the address, so the port cut below must not see
        // them. An unclosed bracket gives an empty host, which does not count as loopback.
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return {};
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    std::string lowered(host);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

}  // namespace

std::string trimSpace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

bool hasHttpScheme(std::string_view text) { return startsWith(text, "http://") || startsWith(text, "https://"); }

std::string normalizeRelayBaseUrl(std::string_view text) {
    std::string url = trimSpace(text);
    if (url.empty()) return url;
    dropTrailingSlashes(url);
    for (std::string_view ending : {std::string_view("/peer/ping"), std::string_view("/peer/list"), std::string_view("/peer")}) {
        if (endsWith(url, ending)) {
            url.resize(url.size() - ending.size());
            dropTrailingSlashes(url);
            break;
        }
    }
    url.push_back('/');
    return url;
}

std::string normalizeStorageWsUrl(std::string_view text) {
    std::string url = trimSpace(text);
    if (url.empty()) return url;
    if (startsWith(url, "http://")) url.replace(0, 7, "ws://");
    else if (startsWith(url, "https://")) url.replace(0, 8, "wss://");
    dropTrailingSlashes(url);
    if (url.find("/ws") == std::string::npos) url.append("/ws");
    url.push_back('/');
    return url;
}

std::string joinUrl(std::string base, std::string_view path) {
    dropTrailingSlashes(base);
    if (path.empty()) return base;
    if (path.front() == '/') return base + std::string(path);
    return base + "/" + std::string(path);
}

std::string relayPeerListUrl(std::string_view relayUrl) { return joinUrl(normalizeRelayBaseUrl(relayUrl), "/peer/list"); }

std::vector<std::string> dedupeTrimmed(std::vector<std::string> entries) {
    // The vector keeps the input order, while the set only answers whether an entry was taken
    // before.
    std::vector<std::string> taken;
    std::set<std::string> seen;
    for (std::string& entry : entries) {
        entry = trimSpace(entry);
        if (entry.empty() || seen.count(entry) != 0) continue;
        seen.insert(entry);
        taken.push_back(entry);
    }
    return taken;
}

void applyEndpointOverrides(KelvoConfig& config, const EndpointSelection& selection) {
    if (!selection.relay_url.empty()) config.relay_url = selection.relay_url;
    if (!selection.storage_ws_url.empty()) config.storage_ws_url = selection.storage_ws_url;
}

bool isLoopbackHttpUrl(std::string_view url) {
    const std::string host = urlHost(url);
    if (host == "localhost" || host == "[::1]") return true;
    in_addr address{};
    // Accepts only full dotted IPv4 text, so host names and short forms such as "127.1" give
    // false.
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    // The address arrives in network byte order; after ntohl the first octet is the top byte, so
    // the shift leaves 127 for the whole loopback block.
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool isInsecureRemoteRelayUrl(std::string_view url) { return startsWith(url, "http://") && !isLoopbackHttpUrl(url); }

}  // namespace kelvo
