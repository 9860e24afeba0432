// The structured approval prompt the tray helper shows: title, agent forms,
// the command or target with the matched span, the reason, what is not
// shown, the presence-dialog sentence, deadline, urgency, grouping and the
// second page. The JSON form is a wire format.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/promptsummary/enrich.h"
#include "internal/promptsummary/summary.h"

namespace tovra::promptsummary {

struct PresentInput {
  std::string tool, harness, agent_label, agent_tier;
  bool retry = false, hold = false, is_shell = false;
  std::string cwd, home, session;
  std::string group_salt;
  std::vector<std::string> other_keys;
  std::string target;
  bool target_only = false;
  std::string needle_kind, needle_pattern, rule_id, rule_title, request_host;
  std::optional<std::chrono::system_clock::time_point> expires_at;
  // Offset of the deadline's zone from UTC; local time when absent.
  std::optional<std::chrono::seconds> loc_offset;
  const Masker* masker = nullptr;
  std::string command;     // the raw shell command when is_shell
  std::string tool_input;  // raw JSON
};

struct PresentAgent {
  std::string display, display_mid, label, tier, harness;
};
struct PresentCommand {
  std::string text;
  std::optional<std::array<std::int64_t, 2>> span;
  std::string more;  // always empty
};
struct PresentGroup {
  std::string key, label;
};

struct Presentation {
  std::int64_t pv = 1;
  std::string title;
  PresentAgent agent;
  PresentCommand command;
  std::string why, where, not_shown;
  std::vector<std::string> lines;
  std::string deadline, auth_reason;
  std::string redacted = "An agent action is waiting for your approval";
  std::string retry_note, urgency;
  double relevance = 0.9;
  PresentGroup group;
  bool allow_on_toast = false;  // not on the wire
  std::string detail_cwd;       // not on the wire
  HoldReasonClass hold_reason_class;
  std::string hold_reason, script_file;
  std::optional<PresentEnrich> enrich;
  std::optional<LocalContext> local;  // not on the wire

  std::string JSON() const;
};

Presentation Present(const Summary& s, const PresentInput& in);

std::string GroupKey(std::string_view salt, std::string_view harness, std::string_view session);
int ClassifyCase(const Summary& s, const PresentInput& in);

// Helpers the daemon's prompt code shares.
std::string HomeTilde(std::string_view path, std::string_view home);
std::string ShortenWhere(std::string_view path);
std::string TargetDisplay(std::string_view target, std::string_view cwd);
std::string ShortTarget(std::string_view target, std::string_view cwd);
std::string HostOf(std::string_view text);
std::string DisplayHost(std::string_view host);
std::string OpaquePhrase(const std::vector<std::string>& codes);

}  // namespace tovra::promptsummary
