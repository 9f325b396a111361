#pragma once
// The agent's version text, one constant for the whole program: the build identity, the documents
// and heartbeats the relay is sent, and the status replies all show it.
namespace kelvo_monitoring {

inline constexpr const char* kAgentVersion = "0.6.08.122111";

}  // namespace kelvo_monitoring
