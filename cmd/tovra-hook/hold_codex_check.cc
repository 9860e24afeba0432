#include "cmd/tovra-hook/hold_codex_check.h"

#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>

#include "cmd/tovra-hook/hold_claude_check.h"
#include "cmd/tovra-hook/sanitize.h"
#include "internal/paths/filepath.h"
#include "internal/platform/build.h"
#include "internal/platform/known_folders.h"
#include "internal/textfmt/space.h"

namespace tovra::hook {

namespace {

struct CodexTOMLEntry {
  std::string command;
  std::optional<double> timeout;
};

// The PreToolUse entries of the requirements file, in order.
Result<std::vector<CodexTOMLEntry>> DecodeRequirements(const std::string& text) {
  toml::table tbl;
  try {
    tbl = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Error(std::string(e.description())));
  }
  std::vector<CodexTOMLEntry> out;
  const toml::node* hooks = tbl.get("hooks");
  if (hooks == nullptr) return out;
  const toml::table* ht = hooks->as_table();
  if (ht == nullptr) return Fail("hooks is not a table");
  const toml::node* pre = ht->get("PreToolUse");
  if (pre == nullptr) return out;
  const toml::array* groups = pre->as_array();
  if (groups == nullptr) return Fail("hooks.PreToolUse is not an array");
  for (const toml::node& g : *groups) {
    const toml::table* gt = g.as_table();
    if (gt == nullptr) return Fail("hooks.PreToolUse entry is not a table");
    const toml::node* entries = gt->get("hooks");
    if (entries == nullptr) continue;
    const toml::array* ea = entries->as_array();
    if (ea == nullptr) return Fail("hooks.PreToolUse[].hooks is not an array");
    for (const toml::node& e : *ea) {
      const toml::table* et = e.as_table();
      if (et == nullptr) return Fail("hooks.PreToolUse[].hooks entry is not a table");
      CodexTOMLEntry entry;
      if (const toml::node* c = et->get("command")) {
        const auto* s = c->as_string();
        if (s == nullptr) return Fail("command is not a string");
        entry.command = s->get();
      }
      if (const toml::node* t = et->get("timeout")) {
        if (const auto* i = t->as_integer()) {
          entry.timeout = static_cast<double>(i->get());
        } else if (const auto* f = t->as_floating_point()) {
          entry.timeout = f->get();
        } else {
          return Fail("timeout is not a number");
        }
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

CodexCheckResult Refuse(std::string reason, std::string why) { return {false, std::move(reason), std::move(why)}; }

}  // namespace

std::string CodexRequirementsPath(std::string_view goos) {
  if (goos == "windows") return platform::ProgramDataFolder() + "/OpenAI/Codex/requirements.toml";
  if (goos == "linux" || goos == "darwin") return "/etc/codex/requirements.toml";
  return {};
}

std::string CodexCleanPath(std::string_view goos, std::string_view path) {
  std::string p(path);
  if (goos == "windows") {
    // This build's separator is "/"; the comparison still ignores case and
    // trailing separators as the Windows build's does.
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    return p;
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  return paths::Clean(p);
}

std::string CodexHomeMismatch(std::string_view goos, std::string_view home, std::string_view codex_home_env,
                              std::string_view transcript_path) {
  const std::string expected = CodexCleanPath(goos, AgentJoin(goos, {home, ".codex"}));
  if (!codex_home_env.empty() && CodexCleanPath(goos, codex_home_env) != expected) {
    return fmt::format("CODEX_HOME={} is not {}", codex_home_env, expected);
  }
  if (!transcript_path.empty() && !CodexCleanPath(goos, transcript_path).starts_with(expected + "/")) {
    return fmt::format("transcript_path {} is not under {}", transcript_path, expected);
  }
  return {};
}

std::vector<std::string> CodexUserHooksPaths(std::string_view goos, std::string_view home, std::string_view cwd) {
  std::vector<std::string> out{AgentJoin(goos, {home, ".codex", "hooks.json"})};
  const std::string_view c = textfmt::TrimSpace(cwd);
  if (!c.empty() && c != home) out.push_back(AgentJoin(goos, {c, ".codex", "hooks.json"}));
  return out;
}

Result<FileOwner> CodexFileOwnerImpl(const std::string& path) {
  if (platform::build().is_windows) return Fail("managed-file ownership check is not implemented on windows");
  return OsFileOwner(path);
}

CodexCheckResult CheckCodexHoldConfig(std::int64_t budget, const CodexHoldEnv& env) {
  if (budget < 1) return Refuse("codex_timeout_short", "no hold budget");
  if (!env.read || !env.owner) return Refuse("codex_entry_not_managed", "no file reader or owner check");
  if (textfmt::TrimSpace(env.home).empty()) return Refuse("codex_home_mismatch", "the console user's home is unknown");
  if (std::string c = CodexHomeMismatch(env.goos, env.home, env.codex_home_env, env.transcript_path); !c.empty()) {
    return Refuse("codex_home_mismatch", c);
  }
  const std::string req = CodexRequirementsPath(env.goos);
  if (req.empty()) return Refuse("codex_entry_not_managed", "this OS has no managed Codex layer");
  auto o = env.owner(req);
  if (!o) return Refuse("codex_entry_not_managed", fmt::format("managed {}: {}", req, o.error()));
  if (std::string c = RootOwnedComplaint(req, *o); !c.empty()) return Refuse("codex_entry_not_managed", c);
  auto bytes = env.read(req);
  if (!bytes) return Refuse("codex_entry_not_managed", fmt::format("managed {} unreadable: {}", req, bytes.error()));
  auto entries = DecodeRequirements(*bytes);
  if (!entries) return Refuse("codex_entry_not_managed", fmt::format("managed {} unparseable: {}", req, entries.error()));
  const double need = static_cast<double>(budget) + 15;
  bool found = false;
  for (const CodexTOMLEntry& e : *entries) {
    if (!MentionsTovraHook(e.command)) continue;
    if (!e.timeout) {
      return Refuse("codex_timeout_short",
                    fmt::format("managed {} tovra-hook PreToolUse entry has no timeout key (Codex's default is "
                                "unmeasured)",
                                req));
    }
    if (need > *e.timeout) {
      return Refuse("codex_timeout_short", fmt::format("managed {} tovra-hook PreToolUse entry has timeout {} < {}", req,
                                                       FormatG(*e.timeout), FormatG(need)));
    }
    if (IsTovraHookCommand(e.command) && CommandHasHoldBudget(e.command, budget)) found = true;
  }
  if (!found) {
    return Refuse("codex_entry_not_managed",
                  fmt::format("no managed PreToolUse tovra-hook entry in {} with --hold-budget={} and timeout >= {}", req,
                              budget, FormatG(need)));
  }
  for (const std::string& path : CodexUserHooksPaths(env.goos, env.home, env.cwd)) {
    auto b = env.read(path);
    if (!b) {
      if (IsNotExist(b.error())) continue;
      return Refuse("codex_timeout_short", fmt::format("{} unreadable: {}", path, b.error()));
    }
    if (b->size() > kUserSettingsCap) {
      return Refuse("codex_timeout_short",
                    fmt::format("{} is larger than {} bytes, the most a user or project hooks file may be for the hold "
                                "check",
                                path, kUserSettingsCap));
    }
    auto file = ParseClaudeSettings(*b);
    if (!file) return Refuse("codex_timeout_short", fmt::format("{} unparseable: {}", path, file.error()));
    for (const ClaudeHookEntry& e : PreToolUseEntries(file->hooks)) {
      if (!MentionsTovraHook(e.command)) continue;
      if (!e.timeout) {
        return Refuse("codex_timeout_short",
                      fmt::format("{} tovra-hook PreToolUse entry has no timeout key (Codex's default is unmeasured)", path));
      }
      if (need > *e.timeout) {
        return Refuse("codex_timeout_short", fmt::format("{} tovra-hook PreToolUse entry has timeout {} < {}", path,
                                                         FormatG(*e.timeout), FormatG(need)));
      }
    }
  }
  return {true, "", ""};
}

}  // namespace tovra::hook
