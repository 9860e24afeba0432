// Manifest validation. Every problem is collected before the answer; the
// problems are sorted so that the result does not depend on rule order.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "hooks/shared/manifest/manifest.h"
#include "hooks/shared/manifest/trim.h"
#include "internal/textfmt/quote.h"

namespace tovra::manifest {
namespace {

using textfmt::QuoteText;

// A list of texts as the messages write it: "[a b c]".
std::string ListText(std::span<const std::string_view> items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

class Problems {
 public:
  template <class... Args>
  void Add(fmt::format_string<Args...> f, Args&&... args) {
    list_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  bool empty() const { return list_.empty(); }
  std::string Joined() {
    std::ranges::sort(list_);
    return fmt::format("{}", fmt::join(list_, "; "));
  }

 private:
  std::vector<std::string> list_;
};

void ValidateHold(std::size_t i, const Event& e, const Manifest& m, Problems& p) {
  const std::string name = QuoteText(e.name);
  if (e.can_hold) {
    if (ParsePhase(e.phase) != Phase::kPre || !e.carry_decision || !e.can_block) {
      p.Add("events[{}] {} sets can_hold on an event that cannot carry a decision; a hold is a "
            "deny that may later abstain, so it needs a pre-phase deciding event",
            i, name);
    }
    if (!e.managed_settings_tier) {
      p.Add("events[{}] {} sets can_hold without managed_settings_tier; an entry the agent can "
            "edit is an entry whose timeout the agent can lower, and a harness timeout runs the "
            "tool",
            i, name);
    }
    if (!e.hold_timeout_configurable) {
      p.Add("events[{}] {} sets can_hold without hold_timeout_configurable; waiting past a "
            "timeout we did not set turns the deny into a silent allow",
            i, name);
    }
    if (e.conf != kConfMeasured || e.fixture.empty()) {
      p.Add("events[{}] {} sets can_hold with confidence {} and fixture {}; a hold is claimed "
            "only from a probe against an installed harness, with its fixture",
            i, name, QuoteText(e.conf), QuoteText(e.fixture));
    }
    if (!m.probe.run || m.probe.probed_against_version.empty()) {
      p.Add("events[{}] {} sets can_hold on an app whose probe has not run", i, name);
    }
  }
  if (e.can_ask && !e.can_block) {
    p.Add("events[{}] {} sets can_ask on an event the harness does not let a hook decide", i,
          name);
  }
  if (e.can_ask && e.conf == kConfMeasured && e.fixture.empty()) {
    p.Add("events[{}] {} claims a measured can_ask with no fixture path", i, name);
  }
  if (!e.steer_channel.empty()) {
    if (!ValidSteerChannel(e.steer_channel)) {
      p.Add("events[{}] {} steer_channel {} is not one of {}; a free-text channel validates "
            "cleanly and then abstains forever",
            i, name, QuoteText(e.steer_channel), ListText(SortedSteerChannels()));
    }
    if (!e.can_block) {
      p.Add("events[{}] {} names steer_channel {} on an event that cannot deny; guidance rides "
            "a deny",
            i, name, QuoteText(e.steer_channel));
    }
  }
}

void ValidateEvents(const Manifest& m, Problems& p) {
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < m.events.size(); ++i) {
    const Event& e = m.events[i];
    if (IsBlank(e.name)) {
      p.Add("events[{}] has no name", i);
      continue;
    }
    const std::string name = QuoteText(e.name);
    if (!seen.insert(e.name).second) p.Add("events[{}] {} is a duplicate", i, name);
    const Phase phase = ParsePhase(e.phase);
    if (phase == Phase::kNone) {
      p.Add("events[{}] {} phase {} is not pre|post", i, name, QuoteText(e.phase));
    }
    if (e.carry_decision && phase != Phase::kPre) {
      p.Add("events[{}] {} carries a decision on a {}-phase event", i, name, e.phase);
    }
    if (e.carry_decision && !e.can_block) {
      p.Add("events[{}] {} carries a decision the harness does not honor", i, name);
    }
    if (!e.tool_name.empty() && e.tool_name != "-" && !AcceptedByDaemon(e.tool_name)) {
      p.Add("events[{}] {} tool_name {} is outside the daemon's closed agent: set; the frame "
            "would be dropped and logged as a policy-evasion attempt",
            i, name, QuoteText(e.tool_name));
    }
    if (e.can_notice && e.notice_channel.empty()) {
      p.Add("events[{}] {} sets can_notice with no notice_channel; there is no transport for "
            "the notice and the lane would look wired and show nothing",
            i, name);
    }
    if (!e.can_notice && !e.notice_channel.empty()) {
      p.Add("events[{}] {} names notice_channel {} with can_notice false; that is a key the "
            "harness never reads",
            i, name, QuoteText(e.notice_channel));
    }
    if (!e.notice_channel.empty() && !ValidNoticeChannel(e.notice_channel)) {
      p.Add("events[{}] {} notice_channel {} is not one of {}; a free-text channel validates "
            "cleanly and then abstains forever",
            i, name, QuoteText(e.notice_channel), ListText(SortedNoticeChannels()));
    }
    if (e.can_notice && e.conf == kConfMeasured && e.fixture.empty()) {
      p.Add("events[{}] {} claims a measured notice channel with no fixture path", i, name);
    }
    if (e.conf == kConfMeasured && e.fixture.empty()) {
      p.Add("events[{}] {} is marked measured with no fixture path; a measurement with no "
            "artifact is an assertion",
            i, name);
    }
    if (!ConfidenceValid(e.conf)) {
      p.Add("events[{}] {} confidence {} is not in the vocabulary", i, name, QuoteText(e.conf));
    }
    ValidateHold(i, e, m, p);
  }
}

// Why the pattern does not compile, or nothing.
std::optional<std::string> PatternProblem(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (re.ok()) return std::nullopt;
  return re.error();
}

}  // namespace

Status Manifest::Check(PatternCheck pattern_problem) const {
  Problems p;
  if (schema_version != 1) p.Add("schema_version is {}, want {}", schema_version, 1);
  if (IsBlank(app)) p.Add("app is empty");
  if (status != kStatusImplemented && status != kStatusDesigned) {
    p.Add("status {} is not implemented|designed", QuoteText(status));
  }
  if (!ConfidenceValid(confidence)) {
    p.Add("confidence {} is not one of measured|vendor-doc|inferred|unverified",
          QuoteText(confidence));
  }
  if (!KnownShape(shape)) {
    p.Add("decision_shape {} is not one of {}; a new shape is a code change and must be visible "
          "as one in review",
          QuoteText(shape), ListText(SortedShapes()));
  }
  if (IsBlank(daemon_platform)) {
    p.Add("daemon_platform is empty; the daemon would record this harness as unknown");
  }
  ValidateEvents(*this, p);
  if (!config.schema.empty() && !KnownConfigSchema(config.schema)) {
    p.Add("config.schema {} has no writer; known layouts are {}. Leave it empty rather than "
          "naming one that cannot be written",
          QuoteText(config.schema), ListText(SortedConfigSchemas()));
  }
  if (config.schema == "claude-settings" && config.matcher.empty()) {
    p.Add("config.schema is claude-settings with no matcher; that layout requires one");
  }
  if ((config.schema == "cursor-hooks" || config.schema == "windsurf-hooks") &&
      !config.matcher.empty()) {
    p.Add("config.schema is {} with matcher {}; that layout has no matcher, and writing one "
          "would put a key in the config the harness does not read",
          config.schema, QuoteText(config.matcher));
  }
  if (status == kStatusImplemented && events.empty()) {
    p.Add("status is implemented with no events");
  }
  if (probe.run && probe.probed_against_version.empty()) {
    p.Add("probe.run is true with no probed_against_version");
  }
  if (pattern_problem != nullptr && !probe.version_identity.empty()) {
    if (auto problem = pattern_problem(probe.version_identity)) {
      p.Add("probe.version_identity {} does not compile: {}", QuoteText(probe.version_identity),
            *problem);
    }
  }
  if (!probe.run && confidence == kConfMeasured) {
    p.Add("confidence is measured with probe.run false");
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    if (!ConfidenceValid(s.conf)) {
      p.Add("sources[{}] confidence {} is not in the vocabulary", i, QuoteText(s.conf));
    }
    if (s.conf == kConfMeasured && s.ref.starts_with("http")) {
      p.Add("sources[{}] is marked measured with a URL; a URL only ever supports vendor-doc", i);
    }
  }
  if (p.empty()) return {};
  return Fail(Errorf("manifest {}: {}", app, p.Joined()));
}

Status Manifest::Validate() const { return Check(&PatternProblem); }

Status Manifest::ValidateBuiltIn() const { return Check(nullptr); }

}  // namespace tovra::manifest
