/*
 * Turns build-time macros into the SDK's string constants and stops compilation when one is
 * undefined.
 */
#include "sdk/kelvo_config.h"

#ifndef KELVO_BOOTSTRAP_RELAY_1
#error "KELVO_BOOTSTRAP_RELAY_1 must be defined by the build"
#endif
#ifndef KELVO_BOOTSTRAP_RELAY_2
#error "KELVO_BOOTSTRAP_RELAY_2 must be defined by the build"
#endif
#ifndef KELVO_PINNED_RELAY_WALLET_ID
#error "KELVO_PINNED_RELAY_WALLET_ID must be defined by the build"
#endif
#ifndef KELVO_PINNED_RELAY_PUBLIC_KEY
#error "KELVO_PINNED_RELAY_PUBLIC_KEY must be defined by the build"
#endif

namespace kelvo {

// With string literals as macro values, these pointers are set before dynamic initialisation, so a
// static KelvoConfig elsewhere can already copy them.
const char* const kBuiltinBootstrapRelayUrl1 = KELVO_BOOTSTRAP_RELAY_1;
const char* const kBuiltinBootstrapRelayUrl2 = KELVO_BOOTSTRAP_RELAY_2;
const char* const kPinnedRelayWalletId = KELVO_PINNED_RELAY_WALLET_ID;
const char* const kPinnedRelayPublicKey = KELVO_PINNED_RELAY_PUBLIC_KEY;
const char* const kBuiltinSdkUpdateBaseUrl = "https://packages.kelvo.network/sdk/kit";

}  // namespace kelvo
