#pragma once
// The two URL forms of endpoint discovery (relay base URL, storage WebSocket URL) and their helpers.
// None of these fail: malformed input gives a malformed but well-defined text.
#include <string>
#include <string_view>
#include <vector>

#include "sdk/kelvo_config.h"

namespace kelvo {

// Removes leading and trailing white space as the default locale classes it (also \v and \f).
std::string trimSpace(std::string_view text);
// Begins with "http://" or "https://" (case-sensitive).
bool hasHttpScheme(std::string_view text);
// Trimmed, one "/peer/ping", "/peer/list" or "/peer" ending removed, exactly one trailing "/"; empty stays empty.
std::string normalizeRelayBaseUrl(std::string_view text);
// Trimmed, http(s) mapped to ws(s), "/ws" appended when absent, exactly one trailing "/"; empty stays empty.
std::string normalizeStorageWsUrl(std::string_view text);
std::string joinUrl(std::string base, std::string_view path);
std::string relayPeerListUrl(std::string_view relayUrl);
// Trims the (consumed) entries and returns the non-empty ones, first occurrence only, in order.
std::vector<std::string> dedupeTrimmed(std::vector<std::string> entries);
// Copies the selection's non-empty relay_url and storage_ws_url into the configuration.
void applyEndpointOverrides(KelvoConfig& config, const EndpointSelection& selection);

// True for an http(s) URL whose host is "localhost", an address in 127.0.0.0/8 or [::1].
bool isLoopbackHttpUrl(std::string_view url);
// True for a plain "http://" URL whose host is not a loopback address. Relays learnt from the network
// (registry, peer lists) are dropped when this holds: only a configured relay may use plain http remotely.
bool isInsecureRemoteRelayUrl(std::string_view url);

}  // namespace kelvo
