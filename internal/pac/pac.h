// The proxy auto-configuration file that routes the known AI-provider and
// agent-service hosts to the local forward proxy and everything else
// directly, and the saved list of extra domains the cloud may add.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::pac {

inline constexpr std::string_view kPACFileName = "proxy.pac";
inline constexpr std::string_view kCustomDomainsFileName = "ai-providers.json";

// The built-in hosts (26 exact, 5 patterns with "*"), in their order.
const std::vector<std::string>& BuiltinDomains();

std::string GeneratePAC(int port, const std::vector<std::string>& domains);
// Writes the file (mode 0644) atomically: a crash never leaves a cut file.
// Gives the number of domains written.
Result<int> WritePACFile(std::string_view path, int port, const std::vector<std::string>& domains);

// The saved extra domains; none (and no error) when the file is missing.
Result<std::vector<std::string>> LoadCustomDomains(std::string_view data_dir);
Status SaveCustomDomains(std::string_view data_dir, const std::vector<std::string>& domains);

// Built-in, then custom, each kept once by its lower-case form.
std::vector<std::string> MergeDomains(const std::vector<std::string>& builtin, const std::vector<std::string>& custom);

}  // namespace tovra::pac
