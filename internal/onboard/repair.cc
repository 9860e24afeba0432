#include "internal/onboard/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/claude_paths.h"
#include "internal/onboard/claude_writer.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/onboard/recognize.h"
#include "internal/onboard/result.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/platform/owner_run.h"
#include "internal/rootread/rootread.h"

namespace tovra::onboard {
namespace {

constexpr std::string_view kArchiveSuffix = ".tovra-disabled";
constexpr int kArchiveNames = 1000;

std::string DryRunSuffix(bool dry_run) { return dry_run ? " (dry-run)" : ""; }

template <typename Fn>
void EachEntry(const JNode& value, Fn fn) {
  const JArray* groups = value.Array();
  if (groups == nullptr) return;
  for (const JNode& group : *groups) {
    const JObject* g = group.Object();
    if (g == nullptr) continue;
    auto entries = g->find("hooks");
    if (entries == g->end() || !entries->second.IsArray()) continue;
    for (const JNode& entry : *entries->second.Array()) {
      if (const JObject* e = entry.Object()) fn(*e);
    }
  }
}

// The first whitespace-separated field, quotes trimmed from both ends.
std::string ScriptField(std::string_view command) {
  size_t start = command.find_first_not_of(" \t\n\r\v\f");
  if (start == std::string_view::npos) return {};
  size_t end = command.find_first_of(" \t\n\r\v\f", start);
  std::string_view f = command.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  while (!f.empty() && (f.front() == '"' || f.front() == '\'')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == '"' || f.back() == '\'')) f.remove_suffix(1);
  return std::string(f);
}

JNode CursorEntry() { return JNode(JObject{{"command", JNode(CursorHookCommand())}}); }

}  // namespace

namespace {
std::map<std::string, HookRepairer, std::less<>>& RepairTable() {
  static std::map<std::string, HookRepairer, std::less<>> table = {
      {"claude-code", &RepairClaudeHooks},
      {"cursor", &RepairCursorHooks},
  };
  return table;
}
}  // namespace

const std::map<std::string, HookRepairer, std::less<>>& HookRepairers() { return RepairTable(); }

void SetHookRepairer(std::string_view harness, HookRepairer repair) {
  RepairTable().insert_or_assign(std::string(harness), std::move(repair));
}

void RemoveHookRepairer(std::string_view harness) {
  if (auto it = RepairTable().find(harness); it != RepairTable().end()) RepairTable().erase(it);
}

std::vector<std::string> TovraHookCommandsIn(const JNode& value) {
  std::vector<std::string> out;
  EachEntry(value, [&](const JObject& e) {
    std::string_view c = TextOf(e, "command");
    if (CommandReachesTovraHook(c)) out.emplace_back(c);
  });
  return out;
}

std::vector<std::string> AllHookCommandsIn(const JNode& value) {
  std::vector<std::string> out;
  EachEntry(value, [&](const JObject& e) {
    std::string_view c = TextOf(e, "command");
    if (!c.empty()) out.emplace_back(c);
  });
  return out;
}

void ReplaceTovraHookGroups(JNode& value, std::string_view command) {
  JArray* groups = value.Array();
  if (groups == nullptr) return;
  for (JNode& group : *groups) {
    JObject* g = group.Object();
    if (g == nullptr) continue;
    auto entries = g->find("hooks");
    if (entries == g->end() || !entries->second.IsArray()) continue;
    bool replaced = false;
    for (JNode& entry : *entries->second.Array()) {
      JObject* e = entry.Object();
      if (e == nullptr || !CommandReachesTovraHook(TextOf(*e, "command"))) continue;
      (*e)["command"] = std::string(command);
      (*e)["type"] = "command";
      replaced = true;
    }
    if (replaced && GroupIsAllTovra(*entries->second.Array())) (*g)["matcher"] = std::string(kClaudeToolMatcher);
  }
}

std::vector<std::string> CursorHookCommandsFrom(std::string_view home) {
  std::vector<std::string> out;
  auto file = ParseSettingsObject(ReadOrEmptyJSON(paths::Join({home, ".cursor", "hooks.json"})));
  if (!file) return out;
  auto hooks = file->find("hooks");
  if (hooks == file->end() || !hooks->second.IsObject()) return out;
  for (const auto& [event, entries] : *hooks->second.Object()) {
    const JArray* list = entries.Array();
    if (list == nullptr) continue;
    for (const JNode& entry : *list) {
      const JObject* e = entry.Object();
      if (e == nullptr) continue;
      std::string_view c = TextOf(*e, "command");
      if (!c.empty()) out.emplace_back(c);
    }
  }
  return out;
}

std::pair<std::vector<std::string>, JNode> ReplaceCursorTovraEntries(const JNode& entries) {
  const JArray* list = entries.Array();
  if (list == nullptr) return {{}, JNode(JArray{CursorEntry()})};
  std::vector<std::string> displaced;
  JArray out;
  for (const JNode& entry : *list) {
    const JObject* e = entry.Object();
    if (e != nullptr) {
      std::string_view c = TextOf(*e, "command");
      if (CommandReachesTovraHookCursor(c)) {
        if (displaced.empty()) out.push_back(CursorEntry());
        displaced.emplace_back(c);
        continue;
      }
    }
    out.push_back(entry);
  }
  if (displaced.empty()) out.push_back(CursorEntry());
  return {std::move(displaced), JNode(std::move(out))};
}

std::optional<std::string> RelativeToHome(std::string_view home, std::string_view path) {
  if (home.empty() || home.front() != '/') return std::nullopt;
  std::string h = paths::Clean(home);
  if (h == "/") return std::nullopt;
  std::string p = paths::Clean(path);
  if (!p.starts_with(h + "/")) return std::nullopt;
  std::string rel = p.substr(h.size() + 1);
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return std::nullopt;
  return rel;
}

Result<std::string> FreeArchiveName(int root, std::string_view rel) {
  const std::string base = std::string(rel) + std::string(kArchiveSuffix);
  for (int n = 1; n <= kArchiveNames; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{}.{}", base, n);
    struct stat st {};
    if (::fstatat(root, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno == ENOENT) return candidate;
    return Fail(Wrap(Error::FromErrno(errno, fmt::format("lstat {}", candidate)), fmt::format("checking {}", candidate)));
  }
  return Fail(fmt::format("{} archives already exist beside {}", kArchiveNames, rel));
}

void ArchiveDisplacedHook(std::string_view home, std::string_view command, const std::vector<std::string>& remaining,
                          std::ostream& out) {
  const std::string script = ScriptField(command);
  if (script.empty() || script.front() != '/' || script.find("tovra-hook") != std::string::npos) return;
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  for (const std::string& other : remaining) {
    if (ScriptField(other) == script) {
      out << fmt::format(
          "      left {} in place: still referenced by another hook event or by ~/.cursor/hooks.json\n", script);
      return;
    }
  }
  auto rel = RelativeToHome(home, script);
  if (!rel) {
    out << fmt::format("      note: left {} in place (outside home)\n", script);
    return;
  }
  // Every step is resolved inside the home, so a link in the way cannot
  // move anything outside it; as root, the step runs as the home's owner.
  const std::string root_path = paths::Clean(home);
  auto archived = platform::RunAsOwnerOf(root_path + "/.", [&]() -> Result<std::string> {
    int root = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (root < 0) return Fail(Error::FromErrno(errno, fmt::format("open {}", root_path)));
    std::string rel_dir = paths::Dir(*rel);
    std::string base = rel->substr(rel->find_last_of('/') == std::string::npos ? 0 : rel->find_last_of('/') + 1);
    int dir = root;
    if (rel_dir != ".") {
      auto opened = rootread::OpenBeneath(root, rel_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!opened) {
        ::close(root);
        return Fail(opened.error());
      }
      dir = *opened;
    }
    auto name = FreeArchiveName(dir, base);
    Result<std::string> r = name;
    if (name && ::renameat(dir, base.c_str(), dir, name->c_str()) != 0) {
      r = Fail(Error::FromErrno(errno, fmt::format("rename {} {}", base, *name)));
    }
    if (dir != root) ::close(dir);
    ::close(root);
    if (!r) return r;
    return rel_dir == "." ? *name : rel_dir + "/" + *name;
  });
  if (!archived) {
    out << fmt::format("      note: could not archive {}: {}\n", script, archived.error().Text());
    return;
  }
  out << fmt::format("      archived {} -> {}\n", script, paths::Join({home, *archived}));
}

namespace {

// A repair's settings file: its bytes and its object, which has a "hooks"
// object. Absent once the line saying why nothing is repaired was written.
struct RepairInput {
  std::string bytes;
  JObject settings;
};

std::optional<RepairInput> ReadRepairInput(const std::string& path, std::string_view missing_line,
                                           std::string_view no_hooks_line, std::ostream& out) {
  if (!FileExists(path)) {
    out << missing_line;
    return std::nullopt;
  }
  auto bytes = rootread::Path(path, kSettingsReadLimit);
  if (!bytes) {
    out << fmt::format("  ✗ repair-hooks: read {}: {}\n", path, bytes.error().Text());
    return std::nullopt;
  }
  auto settings = ParseSettingsObject(*bytes);
  if (!settings) {
    out << fmt::format("  ✗ repair-hooks: {} is not valid JSON: {}\n", path, settings.error().Text());
    return std::nullopt;
  }
  auto hooks = settings->find("hooks");
  if (hooks == settings->end() || !hooks->second.IsObject()) {
    out << no_hooks_line;
    return std::nullopt;
  }
  return RepairInput{std::move(*bytes), std::move(*settings)};
}

// The repaired file written over old with a backup, nothing on a dry run;
// true when it was written.
bool WriteRepaired(const std::string& path, std::string_view old, std::string_view next, bool dry_run,
                   std::ostream& out) {
  if (dry_run) {
    out << "      (dry-run: nothing written)\n";
    return false;
  }
  if (auto st = BackupAndWrite(path, old, next); !st) {
    out << fmt::format("  ✗ repair-hooks: write {}: {}\n", path, st.error().Text());
    return false;
  }
  out << fmt::format("      wrote {} (previous version backed up)\n", path);
  return true;
}

}  // namespace

void RepairClaudeHooks(std::string_view home, bool dry_run, std::ostream& out) {
  const std::string path = paths::Join({home, ".claude", "settings.json"});
  auto input = ReadRepairInput(path, "  – repair-hooks: no ~/.claude/settings.json (skipped)\n",
                               "  – repair-hooks: no hooks block (nothing to repair)\n", out);
  if (!input) return;
  const std::string* bytes = &input->bytes;
  JObject* settings = &input->settings;
  JObject& hooks = *settings->find("hooks")->second.Object();
  auto pre = hooks.find("PreToolUse");
  if (pre == hooks.end() || !ClaudeHookInvokesTovraHook(pre->second)) {
    out << "  – repair-hooks: PreToolUse does not reach tovra-hook; plain onboarding will wire it (nothing to repair)\n";
    return;
  }
  if (ClaudeHookCanCarryAVerdict(pre->second)) {
    out << "  ✓ repair-hooks: PreToolUse already carries a verdict (no change)\n";
    return;
  }
  const std::vector<std::string> displaced = TovraHookCommandsIn(pre->second);
  const std::string direct = ClaudeHookCommand();
  ReplaceTovraHookGroups(pre->second, direct);
  auto next = EncodeSettings(JNode(*settings));
  if (!next) {
    out << fmt::format("  ✗ repair-hooks: re-encode: {}\n", next.error().Text());
    return;
  }
  if (!ClaudeCoverage(*next).hook_enforceable) {
    out << "  ✗ repair-hooks: rewrite still cannot carry a verdict — NOT writing. This is a bug; report it with your "
           "settings.json.\n";
    return;
  }
  out << fmt::format("  ! repair-hooks: PreToolUse discarded tovra-hook's verdict{}\n", DryRunSuffix(dry_run));
  for (const std::string& d : displaced) out << fmt::format("      displaced: {}\n", d);
  out << fmt::format("      replaced with: {}\n", direct);
  if (!WriteRepaired(path, *bytes, *next, dry_run, out)) return;
  std::vector<std::string> remaining;
  for (const auto& [event, matcher] : ClaudeHookRegistrations()) {
    auto it = hooks.find(event);
    if (it == hooks.end()) continue;
    for (std::string& c : AllHookCommandsIn(it->second)) remaining.push_back(std::move(c));
  }
  for (std::string& c : CursorHookCommandsFrom(home)) remaining.push_back(std::move(c));
  for (const std::string& d : displaced) ArchiveDisplacedHook(home, d, remaining, out);
}

void RepairCursorHooks(std::string_view home, bool dry_run, std::ostream& out) {
  const std::string path = paths::Join({home, ".cursor", "hooks.json"});
  auto input = ReadRepairInput(path, "  – repair-hooks: no ~/.cursor/hooks.json (skipped)\n",
                               "  – repair-hooks: no cursor hooks block (nothing to repair)\n", out);
  if (!input) return;
  const std::string* bytes = &input->bytes;
  JObject* file = &input->settings;
  JObject& hooks = *file->find("hooks")->second.Object();
  auto pre = hooks.find("preToolUse");
  if (pre == hooks.end() || !CursorHookInvokesTovraHook(pre->second)) {
    out << "  – repair-hooks: cursor preToolUse does not reach tovra-hook; plain onboarding will wire it (nothing to "
           "repair)\n";
    return;
  }
  if (CursorHookCanCarryAVerdict(pre->second)) {
    out << "  ✓ repair-hooks: cursor preToolUse already carries a verdict (no change)\n";
    return;
  }
  auto [displaced, replaced] = ReplaceCursorTovraEntries(pre->second);
  pre->second = std::move(replaced);
  auto next = EncodeSettings(JNode(*file));
  if (!next) {
    out << fmt::format("  ✗ repair-hooks: re-encode: {}\n", next.error().Text());
    return;
  }
  if (!CursorCoverage(*next).hook_enforceable) {
    out << "  ✗ repair-hooks: cursor rewrite still cannot carry a verdict — NOT writing. This is a bug; report it "
           "with your hooks.json.\n";
    return;
  }
  out << fmt::format("  ! repair-hooks: cursor preToolUse discarded tovra-hook's verdict{}\n", DryRunSuffix(dry_run));
  for (const std::string& d : displaced) out << fmt::format("      displaced: {}\n", d);
  out << fmt::format("      replaced with: {}\n", CursorHookCommand());
  out << "      (the displaced command is left on disk — a Cursor wrapper is often\n"
         "       the same script ~/.claude/settings.json names)\n";
  WriteRepaired(path, *bytes, *next, dry_run, out);
}

}  // namespace tovra::onboard
