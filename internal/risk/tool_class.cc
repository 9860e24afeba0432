#include "internal/risk/tool_class.h"

#include <string_view>
#include <unordered_map>

namespace tovra::risk {
namespace {

const std::unordered_map<std::string_view, ToolClass>& Verbs() {
  static const auto* verbs = [] {
    auto* m = new std::unordered_map<std::string_view, ToolClass>();
    auto add = [m](ToolClass c, std::initializer_list<std::string_view> words) {
      for (auto w : words) m->emplace(w, c);
    };
    add(ToolClass::kReadOnly,
        {"list", "get", "read", "fetch", "search", "find", "query", "inspect", "discover",
         "describe", "check", "view", "show", "count", "lookup", "resolve", "analyze", "snapshot",
         "recommend", "history", "status", "diff", "compare", "grep", "glob", "recent"});
    add(ToolClass::kMutating,
        {"create", "add", "insert", "write", "update", "edit", "modify", "patch", "set",
         "send", "post", "publish", "reply", "comment", "upload", "download", "import", "export",
         "move", "copy", "merge", "assign", "submit", "manage", "draft", "transition", "attach",
         "detach", "share", "batch", "click", "fill", "type", "navigate", "press", "drag",
         "hover", "select", "resize", "emulate"});
    add(ToolClass::kExecuting, {"execute", "exec", "run", "eval", "evaluate", "shell", "bash",
                                "command", "spawn", "launch", "script"});
    add(ToolClass::kDestructive, {"delete", "remove", "destroy", "drop", "truncate", "purge",
                                  "revoke", "kill", "terminate", "wipe", "reset", "rm"});
    return m;
  }();
  return *verbs;
}

std::string_view McpLeaf(std::string_view name) {
  if (name.size() <= 4 || !name.starts_with("mcp__")) return name;
  std::size_t at = name.rfind("__");
  if (at == 3 || at + 2 >= name.size()) return name;
  return name.substr(at + 2);
}

bool IsLowerASCII(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpperASCII(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string_view String(ToolClass c) {
  switch (c) {
    case ToolClass::kReadOnly: return "read-only";
    case ToolClass::kMutating: return "mutating";
    case ToolClass::kExecuting: return "executing";
    case ToolClass::kDestructive: return "destructive";
    default: return "unknown";
  }
}

int BaseScore(ToolClass c) {
  switch (c) {
    case ToolClass::kReadOnly: return 5;
    case ToolClass::kMutating: return 40;
    case ToolClass::kExecuting: return 45;
    case ToolClass::kDestructive: return 70;
    default: return 10;
  }
}

std::vector<std::string> TokenizeToolName(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  bool prev_lower = false;  // the last byte of the word as written was a-z
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
    prev_lower = false;
  };
  for (char c : name) {
    switch (c) {
      case ' ': case '-': case '.': case '/': case ':': case '_':
        flush();
        continue;
      default:
        break;
    }
    if (IsUpperASCII(c)) {
      if (prev_lower) flush();
      cur.push_back(static_cast<char>(c - 'A' + 'a'));
      prev_lower = false;
      continue;
    }
    // Other bytes (digits, UTF-8 sequences) continue the word.
    cur.push_back(c);
    prev_lower = IsLowerASCII(c);
  }
  flush();
  return words;
}

ToolClass ClassifyTool(std::string_view name) {
  ToolClass best = ToolClass::kUnknown;
  const auto& verbs = Verbs();
  for (const auto& w : TokenizeToolName(McpLeaf(name))) {
    auto it = verbs.find(w);
    if (it != verbs.end() && it->second > best) best = it->second;
  }
  return best;
}

}  // namespace tovra::risk
