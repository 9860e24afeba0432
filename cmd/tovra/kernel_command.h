// `tovra kernel off|on|status`: sets, clears or reports the kernel AUTH kill
// switch, a marker file whose presence makes the daemon push the empty rule
// set to the endpoint extension.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra/entry.h"
#include "internal/errors/error.h"

namespace tovra::cmd {

// The marker's content: 55 bytes.
inline constexpr std::string_view kKernelKillMarker = "kernel AUTH enforcement disabled by `tovra kernel off`\n";

// Creates the folder (0755) when missing and writes the marker (0600).
Status WriteKernelKillFile(const std::string& path);
// Removes the marker; a missing file is success.
Status RemoveKernelKillFile(const std::string& path);
// Whether the marker can be examined (any failure counts as absent).
bool KernelKillFilePresent(const std::string& path);

// The words after "kernel". Exit 0; 1 when "off" or "on" could not change
// the switch; 2 after the usage for an unknown word.
int RunKernelCmd(const std::vector<std::string>& args, Streams& io, const std::string& kill_path);

}  // namespace tovra::cmd
