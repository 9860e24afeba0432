#include "internal/codexhooks/gate.h"

#include <pwd.h>

#include <map>

#include "internal/textfmt/ascii.h"

namespace tovra::codexhooks {
namespace {

// Lexical clean of a path as written (either separator kept as it is).
std::string CleanPath(std::string_view p) {
  std::vector<std::string> parts;
  const bool abs = !p.empty() && (p[0] == '/' || p[0] == '\\');
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!(cur == ".." && abs)) {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : p) {
    if (c == '/') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  std::string out = abs ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

}  // namespace

std::string_view CodexRefusalMessage(std::string_view reason) {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"codex_home_mismatch", "Tovra approval unavailable: Codex is not running from ~/.codex."},
      {"codex_trust_unknown", "Tovra approval unavailable: re-checking Codex's hook trust \u2014 retry in a moment."},
      {"codex_entry_untrusted",
       "Tovra approval unavailable: Codex has not trusted Tovra's hook (run codex, type /hooks)."},
      {"codex_entry_not_managed",
       "Tovra approval unavailable: Codex hook entry is not admin-managed (requirements.toml)."},
      {"codex_timeout_short", "Tovra approval unavailable: hook timeout is not Tovra-owned."},
  };
  auto it = t.find(reason);
  return it == t.end() ? std::string_view() : std::string_view(it->second);
}

bool TranscriptUnderHome(std::string_view transcript, std::string_view home) {
  if (transcript.empty()) return true;
  // The folder's own separator on this build, or the Windows one that Codex
  // writes on Windows.
  const std::string folder = CleanPath(std::string(home) + "/.codex");
  const std::string t = CleanPath(transcript);
  return t.starts_with(folder + "/") || t.starts_with(folder + "\\");
}

std::string EntriesRefusal(const std::vector<HookEntry>& entries, std::int64_t hold_budget_ms,
                           const std::function<bool(std::string_view)>& reaches) {
  std::vector<const HookEntry*> candidates;
  for (const HookEntry& e : entries) {
    if (textfmt::EqualFoldASCII(e.event_name, "preToolUse") && reaches && reaches(e.command)) candidates.push_back(&e);
  }
  bool good = false, distrusted = false;
  for (const HookEntry* e : candidates) {
    if ((e->is_managed || e->trust_status == "managed") && e->enabled) {
      good = true;
    } else if (e->trust_status == "untrusted" || e->trust_status == "modified") {
      distrusted = true;
    }
  }
  if (!good) return distrusted ? "codex_entry_untrusted" : "codex_entry_not_managed";
  const std::int64_t need = (hold_budget_ms + 999) / 1000 + 15;
  for (const HookEntry* e : candidates) {
    const bool counted = e->enabled && (e->is_managed || e->trust_status == "managed" || e->trust_status == "trusted");
    if (counted && (e->timeout_sec < 1 || e->timeout_sec < need)) return "codex_timeout_short";
  }
  return "";
}

Result<std::string> DefaultHomeOf(std::string_view user) {
  passwd pw{};
  passwd* out = nullptr;
  std::vector<char> buf(16384);
  const std::string name(user);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0) return Fail(Error::FromErrno(rc, "user: lookup username " + name));
  if (out == nullptr) return Fail("user: unknown user " + name);
  return std::string(out->pw_dir != nullptr ? out->pw_dir : "");
}

HoldGate::HoldGate(GateOptions o) : o_(std::move(o)) {
  if (!o_.home_of) o_.home_of = DefaultHomeOf;
}

std::string HoldGate::Refusal(const hookwire::Event& f, std::string_view session_user) const {
  const bool codex = f.platform == "codex" || (!f.platform_source.empty() && f.declared_platform == "codex");
  if (!codex) return "";
  Result<std::string> home = o_.home_of(session_user);
  if (!home || home->empty()) return "codex_trust_unknown";
  if (!TranscriptUnderHome(f.transcript_path, *home)) return "codex_home_mismatch";
  std::optional<std::vector<HookEntry>> entries = o_.trust ? o_.trust->Lookup(*home) : std::nullopt;
  if (!entries) return "codex_trust_unknown";
  ManagedSource none;
  std::string managed = o_.managed ? o_.managed->Refusal(f.hold_budget_ms) : none.Refusal(f.hold_budget_ms);
  if (!managed.empty()) return managed;
  return EntriesRefusal(*entries, f.hold_budget_ms, o_.reaches_tovra_hook);
}

}  // namespace tovra::codexhooks
