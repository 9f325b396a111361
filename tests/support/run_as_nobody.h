#pragma once
// Runs a piece of a test in a forked child that has dropped to the unprivileged user `nobody`
// (uid and gid 65534) when the tests run as root; otherwise the child keeps the current user.
// Used for permission cases that root would get past.
#include <functional>

namespace kelvo_test {

// The exit status of the child: what `body` returned, or 125 when dropping privileges failed,
// 124 when `body` threw, 128 + n when the child died from signal n.
int runAsNobody(const std::function<int()>& body);

}  // namespace kelvo_test
