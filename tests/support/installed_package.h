#pragma once
// Black-box tests that must see this machine as one where the agent's package was never
// installed: what the package leaves behind (the agent's directories under /etc, /var/lib and
// /var/log, its systemd units) is hidden from the child behind empty file systems of a private
// mount namespace. The machine itself is never changed.
#include <optional>
#include <string>
#include <vector>

namespace kelvo_test {

// The places a package install leaves: /etc/kelvo, /var/lib/kelvo, /var/log/kelvo and the
// directory of the agent's systemd unit.
const std::vector<std::string>& installedPackagePlaces();

// `argv` unchanged when none of those places holds anything of the agent; else `argv` run through
// unshare with each such directory covered by an empty tmpfs. nullopt when something must be
// hidden and no private mount namespace can be made here (only root can): `value_or(argv)` then
// runs the child on the machine as it is.
std::optional<std::vector<std::string>> withoutInstalledPackage(const std::vector<std::string>& argv);

}  // namespace kelvo_test
