#include "internal/approval/runtime/settings.h"

#include <algorithm>
#include <cstdlib>

#include "internal/log/log.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::approval::runtime {

Settings ResolveSettings(const cloud::ApprovalConfig* cfg, const EnvLookup& env) {
  Settings s;
  if (cfg && cfg->enabled) s.enabled = *cfg->enabled;
  if (env) {
    if (std::optional<std::string> v = env("TOVRA_APPROVAL_BROKER")) {
      const std::string w = textfmt::LowerASCII(textfmt::TrimSpace(*v));
      if (w == "0" || w == "no" || w == "off" || w == "false") s.enabled = false;
      if (w == "1" || w == "on" || w == "yes" || w == "true") s.enabled = true;
    }
  }
  if (!cfg) return s;
  const std::string surface = textfmt::LowerASCII(textfmt::TrimSpace(cfg->surface));
  if (!surface.empty() && surface != kSurfaceTovra) {
    // The step names the same cause, so the log and the agent's message agree.
    log::Warn(
        "approval: unknown surface {} \u2014 the Tovra hold path is off and every enforcing require_approval is "
        "DENIED with cause (the approval surface is misconfigured (approval.surface))",
        textfmt::QuoteText(cfg->surface));
    s.surface = std::string(kSurfaceUnknown);
  }
  if (cfg->hold_seconds != 0) s.hold_seconds = std::clamp<std::int64_t>(cfg->hold_seconds, 15, 120);
  if (cfg->guidance) s.guidance = *cfg->guidance;
  if (cfg->lock_screen_redaction) s.lock_screen_redaction = *cfg->lock_screen_redaction;
  if (cfg->compat_native_ask) s.compat_native_ask = *cfg->compat_native_ask;
  return s;
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace tovra::approval::runtime
