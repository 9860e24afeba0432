#include "internal/procscan/signatures.h"

#include "internal/procscan/script_rules.h"
#include "internal/textfmt/ascii.h"

namespace tovra::procscan {
namespace {

std::vector<AgentSignature> BuildTable() {
  using V = std::vector<std::string_view>;
  std::vector<AgentSignature> t;
  t.reserve(33);
  auto row = [&t](std::string_view platform, std::string_view team, V signing, bool sufficient, V names,
                  V paths) -> AgentSignature& {
    AgentSignature& r = t.emplace_back();
    r.platform = platform;
    r.team_id = team;
    r.signing_ids = std::move(signing);
    r.team_id_sufficient = sufficient;
    r.process_names = std::move(names);
    r.path_patterns = std::move(paths);
    return r;
  };
  row("claude-code", "Q6L2SF6YDW", {"com.anthropic.claude-code"}, true, {"claude", "claude-code"},
      {".claude/local", "/claude-code", "/share/claude/"});
  row("claude-browser-ext", "", {}, false, {"chrome-native-host"},
      {"Claude.app/Contents/Helpers/chrome-native-host"});
  row("claude-desktop", "Q6L2SF6YDW", {"com.anthropic.claudefordesktop", "com.anthropic.claudefordesktop.helper"},
      true, {"Claude", "Claude Helper"}, {"Claude.app"});
  row("antigravity", "EQHXZ8M8AV", {"com.google.antigravity", "com.google.antigravity.helper"}, false,
      {"Antigravity", "Antigravity Helper", "agy"}, {"Antigravity.app"});
  row("cursor", "VDXQ22DGB9", {"com.todesktop.230313mzl4w4u92", "com.todesktop.230313mzl4w4u92.helper"}, true,
      {"cursor", "Cursor Helper"}, {"Cursor.app", "/cursor"});
  row("vscode", "UBF8T346G9", {"com.microsoft.VSCode"}, false, {"code", "code helper"},
      {"Visual Studio Code.app", "/Code.app"});
  row("copilot", "UBF8T346G9", {"com.github.CopilotForXcode"}, false, {}, {"Copilot.app"});
  row("copilot-cli", "", {}, false, {"copilot"}, {"/copilot-cli"});
  row("windsurf", "", {}, false, {"windsurf"}, {"Windsurf.app", "/windsurf"});
  row("kiro", "", {}, false, {"kiro", "kiro-cli"}, {"Kiro.app", "/kiro"});
  row("codex", "", {}, false, {"codex"}, {"codex-cli", "/codex"});
  row("aider", "", {}, false, {"aider"}, {"/aider"});
  row("cline", "", {}, false, {"cline"}, {"cline"});
  row("continue", "", {}, false, {"continue"}, {"continue"});
  row("augment", "", {}, false, {"augment", "auggie"}, {"augment"});
  row("goose", "", {}, false, {"goose"}, {"/goose"});
  row("gemini-cli", "", {}, false, {"gemini"}, {"gemini-cli", "/gemini"}).script =
      ScriptRule{"node", "@google/gemini-cli", {"gemini"}};
  row("amp", "", {}, false, {"amp"}, {"/amp"});
  row("zed", "", {}, false, {"zed"}, {"Zed.app", "/zed"});
  row("opencode", "", {}, false, {"opencode"}, {"/opencode"});
  row("pearai", "", {}, false, {"pearai"}, {"PearAI.app"});
  row("trae", "", {}, false, {"trae"}, {"Trae.app"});
  row("void", "", {}, false, {"void"}, {"Void.app"});
  row("devin", "", {}, false, {"devin"}, {"devin"});
  row("kimi-code", "", {}, false, {"kimi"}, {});
  row("mistral-vibe", "", {}, false, {"vibe"}, {});
  row("codebuddy", "", {}, false, {"codebuddy", "codebuddy-code"}, {});
  row("qwen-code", "", {}, false, {"qwen"}, {});
  row("codewhale", "", {}, false, {"codewhale", "codew"}, {});
  row("openhands", "", {}, false, {"openhands"}, {});
  row("letta-code", "", {}, false, {"letta"}, {});
  row("factory-droid", "", {}, false, {"droid"}, {});
  row("qoder", "", {}, false, {"qodercli", "qoder"}, {});
  return t;
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::span<const AgentSignature> AgentSignatures() {
  static const std::vector<AgentSignature> table = BuildTable();
  return table;
}

bool PathPatternMatches(std::string_view path, std::string_view pattern) {
  if (pattern.empty()) return false;
  if (!IsWordByte(pattern.back())) return path.find(pattern) != std::string_view::npos;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = path.find(pattern, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + pattern.size();
    if (end == path.size() || !IsWordByte(path[end])) return true;
    from = at + 1;
  }
}

std::optional<std::string> MatchProcessFull(std::string_view name, std::string_view path, std::string_view signing_id,
                                            std::string_view team_id) {
  const auto rows = AgentSignatures();
  if (!signing_id.empty()) {
    for (const AgentSignature& r : rows) {
      if (r.team_id.empty()) continue;
      for (std::string_view s : r.signing_ids) {
        if (s == signing_id) return std::string(r.platform);
      }
    }
  }
  if (!team_id.empty()) {
    for (const AgentSignature& r : rows) {
      if (r.team_id == team_id && r.team_id_sufficient) return std::string(r.platform);
    }
  }
  const std::string lower = textfmt::LowerASCII(name);
  // A name written exactly as a row has it ("Claude") names that row before
  // an earlier row that has it in another case ("claude").
  const AgentSignature* exact = nullptr;
  const AgentSignature* folded = nullptr;
  for (const AgentSignature& r : rows) {
    if (!path.empty()) {
      for (std::string_view p : r.path_patterns) {
        if (PathPatternMatches(path, p)) return std::string(r.platform);
      }
    }
    for (std::string_view n : r.process_names) {
      if (exact == nullptr && !name.empty() && name == n) exact = &r;
      if (folded == nullptr && lower == textfmt::LowerASCII(n)) folded = &r;
    }
  }
  if (exact != nullptr) return std::string(exact->platform);
  if (folded != nullptr) return std::string(folded->platform);
  return std::nullopt;
}

std::optional<std::string> MatchProcess(std::string_view name, std::string_view path) {
  return MatchProcessFull(name, path, "", "");
}

SigningIdentity SigningIdentityFor(std::string_view platform) {
  for (const AgentSignature& r : AgentSignatures()) {
    if (r.platform != platform) continue;
    SigningIdentity id;
    id.team_id = r.team_id;
    if (!r.signing_ids.empty()) id.signing_id = r.signing_ids.front();
    return id;
  }
  return {};
}

bool IsScriptInterpreter(std::string_view name) {
  for (const AgentSignature& r : AgentSignatures()) {
    if (!r.script) continue;
    const ScriptRuntime* rt = FindScriptRuntime(r.script->runtime);
    if (rt == nullptr) continue;
    for (std::string_view image : rt->images) {
      if (image == name) return true;
    }
  }
  return false;
}

}  // namespace tovra::procscan
