#include "internal/onboard/recognize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "internal/onboard/hook_word.h"
#include "internal/rootread/rootread.h"
#include "internal/safeopen/fdio.h"
#include "internal/textfmt/space.h"

namespace tovra::onboard {
namespace {

constexpr std::string_view kHookName = "tovra-hook";
constexpr std::string_view kEnforce = "--enforce";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Compiled once: these run for every entry of every settings file on every
// pass, including the daemon's periodic coverage scans.
struct Patterns {
  RE2 function_header{R"(^[A-Za-z_][A-Za-z0-9_]*\(\)$)"};
  RE2 case_label{R"(^[^()]+\)$)"};
  RE2 substitution_opener{R"(\$\(|`)"};
  RE2 hook_captured{R"(\$\([^)]*tovra-hook|`[^`]*tovra-hook)"};
  RE2 stderr_merged{R"((?:^|\s)2>&1)"};
  RE2 backgrounded{R"((?:[^&>]|^)&\s*(?:#.*)?$)"};
  RE2 exec_redirect{R"((?m)^\s*exec\s+(?:1?>>?|&>)\s*\S)"};
  RE2 stdout_redirect{R"((?:^|\s)(?:1?>>?|&>|1>&)\s*\S)"};
  RE2 exit_zero_line{R"((?m)^\s*exit\s+0\s*(?:#.*)?$)"};
  RE2 swallowed_exit{R"((?:;|\|\|)\s*(?:exit\s+0|true)\s*(?:#.*)?$)"};
  RE2 hook_piped{R"(tovra-hook[^|\n]*\|)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

bool Matches(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

// The first whitespace-separated field with quotes trimmed from both ends.
std::string_view FirstField(std::string_view command) {
  std::string_view s = textfmt::TrimSpace(command);
  size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r' &&
         s[end] != '\v' && s[end] != '\f') {
    ++end;
  }
  std::string_view field = s.substr(0, end);
  while (!field.empty() && (field.front() == '"' || field.front() == '\'')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == '"' || field.back() == '\'')) field.remove_suffix(1);
  return field;
}

// The first bytes of the wrapper script the command runs, in one bounded read;
// nullopt when the command names no wrapper script or it cannot be opened.
std::optional<std::string> ReadWrapperScript(std::string_view command) {
  std::string_view field = FirstField(command);
  if (field.empty() || field.front() != '/') return std::nullopt;
  std::string path(field);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto file = rootread::OpenPath(path);
  if (!file) return std::nullopt;
  auto buf = safeopen::ReadUpTo(file->fd(), kWrapperScriptReadCap, kWrapperScriptReadCap, "read");
  if (!buf) return std::nullopt;
  return std::move(*buf);
}

template <typename Check>
bool AnyEntry(const json::Value& event, Check check) {
  if (!event.IsArray()) return false;
  for (const json::Value& group : event.Elements()) {
    if (!group.IsObject()) continue;
    auto entries = group.FindExact("hooks");
    if (!entries || !entries->IsArray()) continue;
    for (const json::Value& entry : entries->Elements()) {
      if (!entry.IsObject()) continue;
      auto cmd = entry.FindExact("command");
      std::string_view command = cmd && cmd->IsString() ? cmd->String() : std::string_view{};
      if (check(command)) return true;
    }
  }
  return false;
}

template <typename Check>
bool AnyEntry(const JNode& event, Check check) {
  const JArray* groups = event.Array();
  if (groups == nullptr) return false;
  for (const JNode& group : *groups) {
    const JObject* g = group.Object();
    if (g == nullptr) continue;
    auto entries = g->find("hooks");
    if (entries == g->end() || !entries->second.IsArray()) continue;
    for (const JNode& entry : *entries->second.Array()) {
      const JObject* e = entry.Object();
      if (e != nullptr && check(TextOf(*e, "command"))) return true;
    }
  }
  return false;
}

}  // namespace

bool CommandReachesTovraHook(std::string_view command) {
  if (command.empty()) return false;
  if (Contains(command, kHookName)) return true;
  auto script = ReadWrapperScript(command);
  return script && !script->empty() && Contains(*script, kHookName);
}

bool CommandCarriesVerdict(std::string_view command) {
  if (command.empty()) return false;
  if (Contains(command, kHookName)) return Contains(command, kEnforce) && HookLineCarriesVerdict(command);
  auto script = ReadWrapperScript(command);
  if (!script || script->empty() || script->size() >= kWrapperScriptReadCap) return false;
  return Contains(*script, kHookName) && Contains(*script, kEnforce) && !Matches(*script, P().exit_zero_line) &&
         HookLineCarriesVerdict(*script);
}

bool HookLineCarriesVerdict(std::string_view text) {
  const Patterns& p = P();
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view trimmed = textfmt::TrimSpace(raw);
    if (trimmed.empty() || trimmed.front() == '#' || !Contains(trimmed, kHookName)) continue;
    // The patterns judge what follows the program, not its quoted path.
    const std::string bare = WithBareHookWord(trimmed);
    std::string_view line = bare;
    if (Matches(line, p.stdout_redirect) || Matches(line, p.swallowed_exit) || Matches(line, p.hook_piped)) {
      continue;
    }
    return true;
  }
  return false;
}

std::string FirstCommandToken(std::string_view command) {
  std::string_view s = textfmt::TrimSpace(command);
  if (!s.empty() && s.front() == '"') {
    size_t close = s.find('"', 1);
    if (close != std::string_view::npos) return std::string(s.substr(1, close - 1));
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
  }
  // The single-quoted form the writers produce ('\'' for a quote).
  if (!s.empty() && s.front() == '\'') {
    if (auto word = LeadingShellWord(s)) return word->value;
  }
  return std::string(FirstField(s));
}

bool IsTovraHookBaseName(std::string_view token) {
  size_t cut = token.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? token : token.substr(cut + 1);
  return base == "tovra-hook" || base == "tovra-hook.exe";
}

bool CommandIsDirectTovraHook(std::string_view command) {
  std::string token = FirstCommandToken(command);
  return !token.empty() && IsTovraHookBaseName(token);
}

bool ClaudeHookInvokesTovraHook(const json::Value& event) { return AnyEntry(event, CommandReachesTovraHook); }

bool ClaudeHookCanCarryAVerdict(const json::Value& event) { return AnyEntry(event, CommandCarriesVerdict); }
bool ClaudeHookInvokesTovraHook(const JNode& event) { return AnyEntry(event, CommandReachesTovraHook); }
bool ClaudeHookCanCarryAVerdict(const JNode& event) { return AnyEntry(event, CommandCarriesVerdict); }

bool HookBinaryUsable(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ApplyHookBinaryGate(std::vector<OnboardResult>& results, bool usable) {
  if (usable) return;
  for (OnboardResult& r : results) {
    if (!r.lanes.hook) continue;
    r.lanes.hook = false;
    r.lanes.hook_enforceable = false;
    r.lanes.hook_events_missing = r.harness == "codex" ? AllCodexHookEventNames() : AllClaudeHookEventNames();
    r.lanes.hook_inert.clear();
    r.hook_binary_missing = true;
  }
}

namespace patterns {
bool FunctionHeader(std::string_view word) { return Matches(word, P().function_header); }
bool CaseLabel(std::string_view word) { return Matches(word, P().case_label); }
bool SubstitutionOpener(std::string_view text) { return Matches(text, P().substitution_opener); }
void BlankSubstitutionOpeners(std::string* text) { RE2::GlobalReplace(text, P().substitution_opener, " "); }
bool HookCaptured(std::string_view text) { return Matches(text, P().hook_captured); }
bool StderrMerged(std::string_view text) { return Matches(text, P().stderr_merged); }
bool Backgrounded(std::string_view text) { return Matches(text, P().backgrounded); }
bool ExecRedirect(std::string_view text) { return Matches(text, P().exec_redirect); }
bool StdoutRedirect(std::string_view text) { return Matches(text, P().stdout_redirect); }
bool ExitZeroLine(std::string_view text) { return Matches(text, P().exit_zero_line); }
bool SwallowedExit(std::string_view text) { return Matches(text, P().swallowed_exit); }
bool HookPiped(std::string_view text) { return Matches(text, P().hook_piped); }
}  // namespace patterns

}  // namespace tovra::onboard
