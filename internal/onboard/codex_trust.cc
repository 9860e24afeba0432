#include "internal/onboard/codex_trust.h"

#include <algorithm>
#include <charconv>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "internal/onboard/harness_binary.h"
#include "internal/onboard/recognize.h"
#include "internal/paths/filepath.h"

namespace tovra::onboard {
namespace {

constexpr std::string_view kCodexNotFound = "the codex binary was not found, so its hooks could not be listed";

CodexBinaryResolver& Resolver() {
  static CodexBinaryResolver r;
  return r;
}
CodexHookLister& Lister() {
  static CodexHookLister l;
  return l;
}

Result<std::string> ResolveCodex(std::string_view home) {
  if (Resolver()) return Resolver()(home);
  return ResolveHarnessBinary("codex", home);
}

Result<std::vector<codexhooks::HookEntry>> ListHooks(std::string_view path, std::string_view home) {
  if (Lister()) return Lister()(task::Background(), path, home);
  return codexhooks::ListCodexHooks(task::Background(), path, home);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> NonNegative(std::string_view s) {
  int n = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

void SetCodexBinaryResolverForTest(CodexBinaryResolver resolver) { Resolver() = std::move(resolver); }
void SetCodexHookListerForTest(CodexHookLister lister) { Lister() = std::move(lister); }

std::string SnakeCase(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

CodexTrustMap CodexHookTrust(const std::vector<codexhooks::HookEntry>& list, std::string_view hooks_path) {
  std::map<std::string, std::string, std::less<>> events;
  for (const auto& [event, matcher] : CodexHookRegistrations()) events[SnakeCase(event)] = std::string(event);
  const std::string prefix = std::string(hooks_path) + ":";
  CodexTrustMap out;
  for (const codexhooks::HookEntry& e : list) {
    if (!e.key.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(e.key).substr(prefix.size());
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      size_t colon = rest.find(':', start);
      parts.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (parts.size() != 3) continue;
    auto event = events.find(parts[0]);
    auto group = NonNegative(parts[1]);
    auto index = NonNegative(parts[2]);
    if (event == events.end() || !group || !index) continue;
    out[CodexHookSlot{event->second, *group, *index}] = CodexSlotTrust{e.trust_status, e.command};
  }
  return out;
}

std::optional<CodexTrustMap> CodexHookTrustFor(std::string_view home) {
  auto bin = ResolveCodex(home);
  if (!bin) return std::nullopt;
  auto list = ListHooks(*bin, home);
  if (!list) return std::nullopt;
  return CodexHookTrust(*list, paths::Join({home, ".codex", "hooks.json"}));
}

bool CodexConfigHasOTel(std::string_view config_toml) {
  try {
    toml::table doc = toml::parse(config_toml);
    return doc["otel"].is_table();
  } catch (const std::exception&) {
    return false;
  }
}

bool CodexEntryRuns(const codexhooks::HookEntry& e) {
  return e.enabled && (e.is_managed || e.trust_status == "managed" || e.trust_status == "trusted");
}

std::string CodexInertState(const codexhooks::HookEntry& e) {
  if (!e.enabled) return "disabled";
  if (e.trust_status == "untrusted") return "hook skipped by Codex until trusted (run codex, type /hooks)";
  if (e.trust_status == "modified") return "entry modified since trust — run codex, type /hooks";
  return e.trust_status;
}

void ApplyCodexHookEntries(LaneCoverage& lanes, const std::vector<codexhooks::HookEntry>& list) {
  std::map<std::string, std::vector<const codexhooks::HookEntry*>, std::less<>> by_event;
  for (const codexhooks::HookEntry& e : list) {
    if (CommandReachesTovraHook(e.command)) by_event[Lower(e.event_name)].push_back(&e);
  }
  for (const auto& [event, matcher] : CodexHookRegistrations()) {
    auto it = by_event.find(Lower(event));
    if (it == by_event.end() || it->second.empty()) {
      lanes.hook_events_missing.emplace_back(event);
      continue;
    }
    lanes.hook = true;
    bool running = false;
    std::vector<std::string> words;
    for (const codexhooks::HookEntry* e : it->second) {
      if (CodexEntryRuns(*e)) {
        running = true;
        if (e->is_managed || e->trust_status == "managed") ++lanes.hook_managed_events;
      }
      words.push_back(CodexInertState(*e));
    }
    if (!running) {
      std::sort(words.begin(), words.end());
      lanes.hook_inert.push_back(fmt::format("{} ({})", event, fmt::join(words, ",")));
    }
    if (event == "PreToolUse" && running) lanes.hook_enforceable = true;
  }
}

LaneCoverage CodexCoverage(std::string_view home, std::string_view config_toml) {
  LaneCoverage lanes;
  lanes.intent = CodexConfigHasOTel(config_toml);
  auto bin = ResolveCodex(home);
  if (!bin) {
    // The resolver's error names every folder it searched.
    lanes.hook_unknown = fmt::format("{} ({})", kCodexNotFound, bin.error().Text());
    return lanes;
  }
  auto list = ListHooks(*bin, home);
  if (!list) {
    lanes.hook_unknown = list.error().Text();
    return lanes;
  }
  ApplyCodexHookEntries(lanes, *list);
  return lanes;
}

std::vector<std::string> HookLaneDiagnosis(std::string_view harness, const LaneCoverage& lanes) {
  std::vector<std::string> out;
  if (!lanes.hook_unknown.empty()) {
    out.push_back("hook lane UNKNOWN: " + lanes.hook_unknown);
    out.emplace_back("nothing was verified, so nothing is claimed; re-run when codex is installed and answers.");
  }
  if (!lanes.hook_inert.empty() && harness == "codex") {
    out.push_back(fmt::format("hooks are configured but Codex will NOT run them: {}", fmt::join(lanes.hook_inert, "; ")));
    out.emplace_back("Fix (this user): run `codex`, type /hooks, and trust the tovra-hook entries.");
    out.push_back(fmt::format("Fix (fleet): deliver them from /etc/codex/requirements.toml or the {} MDM profile,",
                              kCodexPreferenceDomain));
    out.emplace_back("where Codex runs them without a trust step and the user cannot turn them off.");
  }
  return out;
}

bool OnlyHookTrustIsMissing(const OnboardResult& result) {
  if (result.lanes.hook_inert.empty() && result.lanes.hook_unknown.empty()) return false;
  LaneCoverage copy = result.lanes;
  copy.hook_inert.clear();
  copy.hook_unknown.clear();
  auto row = ExpectedLanes().find(result.harness);
  return copy.Covers(row == ExpectedLanes().end() ? LaneCoverage{} : row->second);
}

}  // namespace tovra::onboard
