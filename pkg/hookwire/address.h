// Small shared facts of the hook wire that both programs consult.
#pragma once

#include <chrono>
#include <string_view>

namespace tovra::hookwire {

// The 9-byte prefix of a named-pipe address.
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// True when the address is at least 9 bytes and begins with kPipePrefix.
bool IsPipeAddress(std::string_view address);

// 10 s for "claude-code" and "codex", 5 s for every other platform.
std::chrono::seconds SidecarDeadline(std::string_view platform);

}  // namespace tovra::hookwire
