#include "cmd/tovra-hook/hold_claude_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "cmd/tovra-hook/sanitize.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/fold.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::hook {

namespace {

std::string ClaudeParentDir(std::string_view path) {
  const std::size_t i = path.rfind('/');
  if (i == std::string_view::npos || i == 0) return std::string(path);
  return std::string(path.substr(0, i));
}

std::string ClaudeManagedSettingsPath(std::string_view goos) {
  if (goos == "windows") return paths::ClaudeCodeManagedSettingsDir() + "/managed-settings.json";
  if (goos == "linux") return "/etc/claude-code/managed-settings.json";
  if (goos == "darwin") return "/Library/Application Support/ClaudeCode/managed-settings.json";
  return {};
}

Status ClaudeKnownKeys(const json::Value& obj, std::initializer_list<std::string_view> known, std::string_view prefix) {
  for (const json::Member& m : obj.Members()) {
    for (std::string_view n : known) {
      if (m.key == n) {
        if (textfmt::TrimSpace(m.value.Raw()) == "null") {
          return Fail(Errorf("{}{} is null: how Claude Code merges a null is unmeasured", prefix, m.key));
        }
      } else if (json::EqualFold(m.key, n)) {
        return Fail(Errorf("{} differs from {} only in case: a case-insensitive JSON decoder would read it, "
                           "Claude Code would not",
                           textfmt::QuoteText(std::string(prefix) + std::string(m.key)), textfmt::QuoteText(n)));
      }
    }
  }
  return {};
}

Status DecodeEntry(const json::Value& v, const std::string& path, ClaudeHookEntry* out) {
  json::Fields f("claudeHookEntry");
  f.String("type", &out->type).String("command", &out->command).OptDouble("timeout", &out->timeout);
  return f.DecodeAt(v, path);
}

Status DecodeMatcher(const json::Value& v, const std::string& path, ClaudeHookMatcher* out) {
  json::Fields f("claudeHookMatcher");
  f.String("matcher", &out->matcher).Custom("hooks", [out](const json::Value& hv, const std::string& p) -> Status {
    if (hv.IsNull()) {
      out->hooks.clear();
      return {};
    }
    if (!hv.IsArray()) return Fail(json::MismatchError(hv, p, "list of hook entries"));
    std::vector<ClaudeHookEntry> entries;
    for (const json::Value& e : hv.Elements()) {
      ClaudeHookEntry entry;
      if (auto st = DecodeEntry(e, p, &entry); !st) return st;
      entries.push_back(std::move(entry));
    }
    out->hooks = std::move(entries);
    return {};
  });
  return f.DecodeAt(v, path);
}

bool GroupOrOtherWritable(mode_t mode) { return (mode & 0022) != 0; }

}  // namespace

std::string AgentJoin(std::string_view goos, std::initializer_list<std::string_view> parts) {
  if (goos != "windows") return paths::Join(parts);
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('/');
    out.append(p);
    first = false;
  }
  return out;
}

std::string FormatG(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Large exponents come out as e+21, the form the messages use.
  return s;
}

std::string RootOwnedComplaint(const std::string& path, const FileOwner& o) {
  if (o.uid != 0) return fmt::format("managed {} belongs to uid {}, not root", path, o.uid);
  if (GroupOrOtherWritable(o.mode)) {
    return fmt::format("managed {} mode {} lets group or others rewrite it", path, ModeString(o.mode));
  }
  return {};
}

ClaudeSettingsTiers ClaudeSettingsPaths(std::string_view goos, std::string_view home, std::string_view cwd,
                                        std::string_view project_dir) {
  ClaudeSettingsTiers t;
  t.managed = ClaudeManagedSettingsPath(goos);
  if (!t.managed.empty()) t.managed_drop_in = AgentJoin(goos, {ClaudeParentDir(t.managed), "managed-settings.d"});
  t.sep = goos == "windows" ? "/" : "";
  std::vector<std::string_view> bases{home, cwd};
  if (project_dir != cwd) bases.push_back(project_dir);
  for (std::string_view base : bases) {
    if (textfmt::TrimSpace(base).empty()) continue;
    bool first = true;
    for (std::string_view name : {"settings.json", "settings.local.json"}) {
      const std::string p = AgentJoin(goos, {base, ".claude", name});
      const bool listed = std::find(t.others.begin(), t.others.end(), p) != t.others.end();
      if (listed && first) break;
      if (!listed) t.others.push_back(p);
      first = false;
    }
  }
  return t;
}

Status ClaudeStrictKeys(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc || !doc->Root().IsObject()) return {};
  const json::Value root = doc->Root();
  if (auto st = ClaudeKnownKeys(root, {"allowManagedHooksOnly", "hooks"}, ""); !st) return st;
  auto hooks = root.FindExact("hooks");
  if (!hooks || !hooks->IsObject()) return {};
  for (const json::Member& ev : hooks->Members()) {
    if (!ev.value.IsArray()) continue;
    bool all_objects = true;
    for (const json::Value& m : ev.value.Elements()) all_objects = all_objects && m.IsObject();
    if (!all_objects) continue;
    const std::string matcher_prefix = "hooks." + std::string(ev.key) + "[].";
    for (const json::Value& m : ev.value.Elements()) {
      if (auto st = ClaudeKnownKeys(m, {"matcher", "hooks"}, matcher_prefix); !st) return st;
      auto inner = m.FindExact("hooks");
      if (!inner || !inner->IsArray()) continue;
      bool objects = true;
      for (const json::Value& e : inner->Elements()) objects = objects && e.IsObject();
      if (!objects) continue;
      for (const json::Value& e : inner->Elements()) {
        if (auto st = ClaudeKnownKeys(e, {"type", "command", "timeout"}, matcher_prefix + "hooks[]."); !st) return st;
      }
    }
  }
  return {};
}

Result<ClaudeSettingsFile> ParseClaudeSettings(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i >= bytes.size() || bytes[i] != '{') return Fail("not a JSON object");
  if (auto st = ClaudeStrictKeys(bytes); !st) return Fail(st.error());
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  ClaudeSettingsFile file;
  json::Fields f("claudeSettingsFile");
  f.OptBool("allowManagedHooksOnly", &file.allow_managed_hooks_only)
      .Custom("hooks", [&file](const json::Value& v, const std::string& path) -> Status {
        if (v.IsNull()) {
          file.hooks.clear();
          return {};
        }
        if (!v.IsObject()) return Fail(json::MismatchError(v, path, "map of hook matcher lists"));
        for (const json::Member& ev : v.Members()) {
          if (ev.value.IsNull()) {
            file.hooks[std::string(ev.key)].clear();
            continue;
          }
          if (!ev.value.IsArray()) return Fail(json::MismatchError(ev.value, path, "list of hook matchers"));
          std::vector<ClaudeHookMatcher> ms;
          for (const json::Value& m : ev.value.Elements()) {
            ClaudeHookMatcher matcher;
            if (auto st = DecodeMatcher(m, path, &matcher); !st) return st;
            ms.push_back(std::move(matcher));
          }
          file.hooks[std::string(ev.key)] = std::move(ms);
        }
        return {};
      });
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return file;
}

Result<std::vector<std::string>> ClaudeDropInNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& n : names) {
    if (n.starts_with(".")) continue;
    if (n.ends_with(".json")) {
      kept.push_back(n);
      continue;
    }
    if (textfmt::LowerASCII(n).ends_with(".json")) {
      return Fail(Errorf("managed drop-in {}: cannot tell whether Claude Code reads it", textfmt::QuoteText(n)));
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Result<ClaudeManagedTier> ReadClaudeManagedTier(const ClaudeSettingsTiers& tiers, const ReadFn& read,
                                                const ListDirFn& list_dir, const OwnerFn& owner) {
  if (tiers.managed.empty() || tiers.managed_drop_in.empty()) return Fail("this OS has no managed settings tier");
  if (!list_dir) return Fail("managed drop-in directory cannot be listed");
  if (!owner) return Fail("managed settings ownership cannot be checked");
  // Ownership: a path that exists must belong to root and be writable by
  // nobody else, or its contents prove nothing.
  auto owned = [&](const std::string& path) -> Result<bool> {
    auto o = owner(path);
    if (!o) {
      if (IsNotExist(o.error())) return false;
      return Fail(Errorf("managed {}: {}", path, o.error()));
    }
    if (std::string c = RootOwnedComplaint(path, *o); !c.empty()) return Fail(Error(c));
    return true;
  };
  const std::string folder = ClaudeParentDir(tiers.managed);
  if (auto r = owned(folder); !r) return Fail(r.error());

  ClaudeManagedTier tier;
  auto load = [&](const std::string& path, bool may_be_missing) -> Status {
    auto bytes = read(path);
    if (!bytes) {
      if (may_be_missing && IsNotExist(bytes.error())) return {};
      return Fail(Errorf("managed settings {} unreadable: {}", path, bytes.error()));
    }
    if (auto r = owned(path); !r) return Fail(r.error());
    auto file = ParseClaudeSettings(*bytes);
    if (!file) return Fail(Errorf("managed settings {} unparseable: {}", path, file.error()));
    if (file->allow_managed_hooks_only) tier.allow_managed_hooks_only = *file->allow_managed_hooks_only;
    tier.files.push_back(std::move(*file));
    tier.paths.push_back(path);
    return {};
  };
  if (auto st = load(tiers.managed, true); !st) return Fail(st.error());
  auto names = list_dir(tiers.managed_drop_in);
  std::vector<std::string> listed;
  if (!names) {
    if (!IsNotExist(names.error())) {
      return Fail(Errorf("managed drop-in directory {} unreadable: {}", tiers.managed_drop_in, names.error()));
    }
  } else {
    if (auto r = owned(tiers.managed_drop_in); !r) return Fail(r.error());
    listed = *names;
  }
  auto kept = ClaudeDropInNames(listed);
  if (!kept) return Fail(kept.error());
  const std::string sep = tiers.sep.empty() ? "/" : tiers.sep;
  for (const std::string& name : *kept) {
    if (auto st = load(tiers.managed_drop_in + sep + name, false); !st) return Fail(st.error());
  }
  return tier;
}

std::vector<ClaudeHookEntry> PreToolUseEntries(const std::map<std::string, std::vector<ClaudeHookMatcher>>& hooks) {
  std::vector<ClaudeHookEntry> out;
  auto it = hooks.find("PreToolUse");
  if (it == hooks.end()) return out;
  for (const ClaudeHookMatcher& m : it->second) {
    for (const ClaudeHookEntry& e : m.hooks) out.push_back(e);
  }
  return out;
}

std::string ShortTovraHookTimeout(const ClaudeSettingsFile& file, double need) {
  for (const ClaudeHookEntry& e : PreToolUseEntries(file.hooks)) {
    if (!MentionsTovraHook(e.command)) continue;
    const double timeout = e.timeout.value_or(600);
    if (need > timeout) {
      return fmt::format("tovra-hook PreToolUse entry has timeout {} < {}", FormatG(timeout), FormatG(need));
    }
  }
  return {};
}

CheckResult CheckHoldConfig(const ClaudeSettingsTiers& tiers, const ReadFn& read, const ListDirFn& list_dir,
                            const OwnerFn& owner, std::int64_t budget) {
  if (budget <= 0) return {false, "no hold budget"};
  auto tier = ReadClaudeManagedTier(tiers, read, list_dir, owner);
  if (!tier) return {false, tier.error().Text()};
  if (tier->files.empty()) return {false, "no managed settings file (managed-settings.json or managed-settings.d/*.json)"};
  if (!tier->allow_managed_hooks_only) {
    return {false, "the merged managed tier does not resolve allowManagedHooksOnly to true"};
  }
  const double need = static_cast<double>(budget) + 15;
  bool found = false;
  for (std::size_t i = 0; i < tier->files.size(); ++i) {
    const ClaudeSettingsFile& f = tier->files[i];
    if (std::string c = ShortTovraHookTimeout(f, need); !c.empty()) return {false, "managed " + tier->paths[i] + " " + c};
    for (const ClaudeHookEntry& e : PreToolUseEntries(f.hooks)) {
      if (IsTovraHookCommand(e.command) && CommandHasHoldBudget(e.command, budget) && e.timeout && *e.timeout >= need) {
        found = true;
      }
    }
  }
  if (!found) {
    return {false, fmt::format("no managed PreToolUse tovra-hook entry with --hold-budget={} and timeout >= {}", budget,
                               budget + 15)};
  }
  for (const std::string& path : tiers.others) {
    auto bytes = read(path);
    if (!bytes) {
      if (IsNotExist(bytes.error())) continue;
      return {false, fmt::format("{} unreadable: {}", path, bytes.error())};
    }
    if (bytes->size() > kUserSettingsCap) {
      return {false, fmt::format("{} is larger than {} bytes, the most a user or project settings file may be for the "
                                 "hold check",
                                 path, kUserSettingsCap)};
    }
    auto file = ParseClaudeSettings(*bytes);
    if (!file) return {false, fmt::format("{} unparseable: {}", path, file.error())};
    if (std::string c = ShortTovraHookTimeout(*file, need); !c.empty()) return {false, path + " " + c};
  }
  return {true, ""};
}

bool MentionsTovraHook(std::string_view command) {
  return textfmt::LowerASCII(command).find("tovra-hook") != std::string::npos;
}

bool IsTovraHookCommand(std::string_view command) {
  const auto words = SplitCommand(command);
  if (words.empty()) return false;
  std::string_view first = words.front();
  const std::size_t i = first.find_last_of("/\\");
  if (i != std::string_view::npos) first.remove_prefix(i + 1);
  const std::string l = textfmt::LowerASCII(first);
  return l == "tovra-hook" || l == "tovra-hook.exe";
}

bool CommandHasHoldBudget(std::string_view command, std::int64_t budget) {
  const std::string b = std::to_string(budget);
  const auto words = SplitCommand(command);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      w.remove_prefix(2);
    } else if (w.starts_with("-")) {
      w.remove_prefix(1);
    } else {
      continue;
    }
    if (w.starts_with("-")) continue;
    if (w == "hold-budget=" + b) return true;
    if (w == "hold-budget" && i + 1 < words.size() && words[i + 1] == b) return true;
  }
  return false;
}

std::vector<std::string> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char32_t quote = 0;
  while (!command.empty()) {
    auto d = textfmt::DecodeRune(command);
    command.remove_prefix(d.size);
    const char32_t r = d.valid ? d.rune : char32_t{0xFFFD};
    if (quote != 0) {
      if (r == quote) {
        quote = 0;
      } else {
        textfmt::AppendUTF8(cur, r);
      }
      continue;
    }
    if (r == ' ' || r == '\t' || r == '\n' || r == '\r') {
      if (in_word) words.push_back(std::exchange(cur, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (r == '\'' || r == '"') {
      quote = r;
      continue;
    }
    textfmt::AppendUTF8(cur, r);
  }
  if (in_word) words.push_back(cur);
  return words;
}

}  // namespace tovra::hook
