// The effective approval settings: the approval block of the daemon
// configuration, defaulted, with TOVRA_APPROVAL_BROKER able to switch the
// broker on or off over the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cloud/daemon_config.h"

namespace tovra::approval::runtime {

inline constexpr std::string_view kSurfaceTovra = "tovra";
inline constexpr std::string_view kSurfaceUnknown = "unknown";

struct Settings {
  bool enabled = true;
  // "tovra", "remote" (set by the container run at start) or "unknown".
  std::string surface = std::string(kSurfaceTovra);
  std::int64_t hold_seconds = 60;  // always 15 to 120
  bool guidance = true;
  bool lock_screen_redaction = true;
  bool compat_native_ask = false;
  bool operator==(const Settings&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// cfg and env may be absent. An unrecognised surface is logged and becomes
// "unknown", which refuses every enforced hold with the misconfiguration
// cause.
Settings ResolveSettings(const cloud::ApprovalConfig* cfg, const EnvLookup& env);

// The process environment as an EnvLookup.
EnvLookup ProcessEnv();

}  // namespace tovra::approval::runtime
