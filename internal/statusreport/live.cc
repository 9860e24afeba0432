#include <fmt/format.h>

#include "internal/dashboard/loopback_get.h"
#include "internal/json/fields.h"
#include "internal/statusreport/report.h"
#include "internal/statusreport/sections.h"

namespace tovra::statusreport {

Result<std::string> FetchHealthBody(int port) {
  auto got = dashboard::LoopbackGet(port, "/health", "", kAPITimeout, kHealthBodyCap);
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail(Error(fmt::format("/health returned HTTP {}", got->status)));
  if (got->over_cap) return Fail(Error(fmt::format("/health body exceeds {} bytes", kHealthBodyCap)));
  return std::move(got->body);
}

bool PrintLiveHealth(std::ostream& out, int port) {
  auto body = FetchHealthBody(port);
  if (!body) return false;
  auto rec = DecodeHealthRecord(*body);
  if (!rec) return false;
  PrintLiveReport(out, *rec);
  return true;
}

namespace {
// A JSON number's integer part; anything else counts 0.
std::int64_t N(const json::Value& status, std::string_view key) {
  auto v = status.FindExact(key);
  if (!v || !v->IsNumber()) return 0;
  auto d = v->Double();
  if (!d) return 0;
  return static_cast<std::int64_t>(*d);
}
}  // namespace

std::string ApprovalPromptsBlock(const json::Value& s) {
  if (!s.IsObject() || !s.FindExact("approvals_helpers_connected")) return "";
  std::string out = "\n  Approval prompts\n";
  const std::int64_t helpers = N(s, "approvals_helpers_connected");
  if (helpers == 0) return out + "    No approval helper connected (holds cannot reach a person)\n";
  out += fmt::format("    Helpers connected  {}\n", helpers);
  if (N(s, "approvals_notify_caps_reported") == 0) {
    return out + "    Time Sensitive     unknown (helper predates capability reporting)\n";
  }
  std::string ts = "unknown";
  if (N(s, "approvals_notify_ts_available") >= 1) {
    ts = "available";
  } else if (N(s, "approvals_notify_ts_not_entitled") >= 1) {
    ts = "NOT ENTITLED (the provisioning profile lacks the Time Sensitive capability; banners post as .active)";
  } else if (N(s, "approvals_notify_ts_user_disabled") >= 1) {
    ts = "off in System Settings \u203a Notifications \u203a Tovra \u203a Time Sensitive";
  } else if (N(s, "approvals_notify_ts_not_supported") >= 1) {
    ts = "not supported on this OS";
  }
  out += "    Time Sensitive     " + ts + "\n";
  if (const auto unknown = N(s, "approvals_notify_caps_unknown"); unknown > 0) {
    out += fmt::format("    ({} helper(s) did not report capabilities: unknown)\n", unknown);
  }
  std::string banners = "unknown";
  if (N(s, "approvals_notify_style_alert") >= 1) {
    banners = "on (alerts)";
  } else if (N(s, "approvals_notify_style_banner") >= 1) {
    banners = "on (banners)";
  } else if (N(s, "approvals_notify_style_none") >= 1) {
    banners = "OFF (Notifications are off for Tovra)";
  }
  std::string previews = "unknown";
  if (N(s, "approvals_notify_previews_always") >= 1) {
    previews = "always";
  } else if (N(s, "approvals_notify_previews_unlocked") >= 1) {
    previews = "when unlocked";
  } else if (N(s, "approvals_notify_previews_never") >= 1) {
    previews = "never";
  }
  const std::string sound = N(s, "approvals_notify_sound_on") >= 1 ? "on" : "off";
  out += "    Banners            " + banners + "\n    Previews           " + previews + "\n    Sound              " +
         sound + "\n";
  if (const auto n = N(s, "approvals_notify_breakthrough_budget_exhausted"); n > 0) {
    out += fmt::format(
        "    Breakthrough budget exhausted {} time(s) (later requests posted without breaking through Focus)\n", n);
  }
  return out;
}

void PrintApprovalPrompts(std::ostream& out, int port, std::string_view bearer) {
  const std::string auth = bearer.empty() ? std::string() : "Bearer " + std::string(bearer);
  auto got = dashboard::LoopbackGet(port, "/api/status", auth, kAPITimeout, kStatusBodyCap);
  if (!got || got->status != 200 || got->over_cap) return;
  auto doc = json::Parse(got->body, {});
  if (!doc || !doc->Root().IsObject()) return;
  out << ApprovalPromptsBlock(doc->Root());
}

}  // namespace tovra::statusreport
