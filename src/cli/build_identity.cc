/*
 * Gathers the build's facts from preprocessor definitions, with a fallback for each one the build
 * does not define.
 */
#include "cli/build_identity.h"

#include "foundation/agent_version.h"

#ifndef KELVO_SOURCE_COMMIT
#define KELVO_SOURCE_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef KELVO_BUILD_TIME
#define KELVO_BUILD_TIME "1970-01-01T00:00:00Z"
#endif
#ifndef KELVO_BUILD_PROFILE
#define KELVO_BUILD_PROFILE "None"
#endif
#ifndef KELVO_PACKAGE_REVISION
#define KELVO_PACKAGE_REVISION "58"
#endif

namespace kelvo_monitoring {

const BuildIdentity& buildIdentity() {
    // Built once, on the first call. The initializers are positional and must keep the field order
    // of BuildIdentity.
    static const BuildIdentity identity{kAgentVersion, KELVO_SOURCE_COMMIT, KELVO_BUILD_TIME,
                                        KELVO_BUILD_PROFILE, KELVO_PACKAGE_REVISION};
    return identity;
}

}  // namespace kelvo_monitoring
