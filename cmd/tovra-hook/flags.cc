#include "cmd/tovra-hook/flags.h"

#include <charconv>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "internal/hookpipe/hookpipe.h"
#include "internal/textfmt/quote.h"

namespace tovra::hook {

namespace {

enum class Type { kString, kBool, kInt };

struct Def {
  std::string_view name;
  Type type;
  std::string_view help;
  std::string_view def;  // the default as text
};

constexpr std::string_view kDeadlineHelp =
    "--on-unreachable deny only: the self-deadline, counted from process start, after which an unanswered call is "
    "refused (a duration such as 10s; the default depends on the harness and lies below the hook timeout that the "
    "sidecar writer configures for it)";

const std::vector<Def>& Defs() {
  static const std::vector<Def> defs = {
      {"block-reason", Type::kString, "if decision=block, the reason", ""},
      {"claude", Type::kBool,
       "parse a Claude Code hook event from stdin (single JSON object) instead of the flag-driven interface", "false"},
      {"cursor", Type::kBool,
       "parse a Cursor agent-hook event from stdin (single JSON object) instead of the flag-driven interface", "false"},
      {"deadline", Type::kString, kDeadlineHelp, ""},
      {"decision", Type::kString, "hook decision: allow|block|warn", "allow"},
      {"enforce", Type::kBool,
       "wait for a daemon verdict and refuse the tool call if it denies (default false: report only, never block)",
       "false"},
      {"hold-budget", Type::kInt,
       "--claude only: seconds this hook may wait for a human approval on an enforcing PreToolUse deny, counted from "
       "process start (default 0: never wait). Honoured only when the entry is in the managed settings tier with "
       "allowManagedHooksOnly and a timeout of at least budget+15",
       "0"},
      {"on-unreachable", Type::kString,
       "allow|deny: what a call the hook waits a verdict for does when the daemon cannot answer. allow (the default) "
       "fails open, exactly as without the flag. deny is for the Tovra SIDECAR topology only: the call is refused in "
       "the harness's own deny shape when the socket is missing or refused, the daemon closes before a full reply, "
       "the reply is malformed, oversized or not understood, the reply reports a daemon internal failure, or no reply "
       "arrives by --deadline. COOPERATIVE-HARNESS LIMIT: a harness that kills the hook at its own timeout, or never "
       "calls the hook, is not governed by this flag",
       "allow"},
      {"pid-scope", Type::kString,
       "host|container|auto \xe2\x80\x94 whether this process's PIDs are host-meaningful. container requires "
       "--session-id",
       "auto"},
      {"platform", Type::kString, "agent platform name", "claude-code"},
      {"project-dir", Type::kString, "project root directory", ""},
      {"session-id", Type::kString, "agent's session identifier", ""},
      {"shape", Type::kString,
       "ship path only (with --platform, without --claude/--cursor): the harness's deny contract, "
       "claude-compat|exit2|gemini. Must match the platform's entry in the fleet table or the hook abstains",
       ""},
      {"socket", Type::kString, "daemon hook socket", hookpipe::kPipeName},
      {"tool", Type::kString, "tool name (e.g. Bash, Write, Edit)", ""},
  };
  return defs;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return neg ? -v : v;
}

bool Set(Flags& f, std::string_view name, std::string_view value, std::string* err) {
  auto str = [&](std::string* out) {
    *out = std::string(value);
    return true;
  };
  auto boolean = [&](bool* out) {
    auto b = ParseBool(value);
    if (!b) {
      *err = fmt::format("invalid boolean value {} for -{}: parse error", textfmt::QuoteText(value), name);
      return false;
    }
    *out = *b;
    return true;
  };
  if (name == "platform") return str(&f.platform);
  if (name == "tool") return str(&f.tool);
  if (name == "session-id") return str(&f.session_id);
  if (name == "project-dir") return str(&f.project_dir);
  if (name == "decision") return str(&f.decision);
  if (name == "block-reason") return str(&f.block_reason);
  if (name == "socket") return str(&f.socket);
  if (name == "pid-scope") return str(&f.pid_scope);
  if (name == "shape") return str(&f.shape);
  if (name == "on-unreachable") return str(&f.on_unreachable);
  if (name == "deadline") return str(&f.deadline);
  if (name == "enforce") return boolean(&f.enforce);
  if (name == "cursor") return boolean(&f.cursor);
  if (name == "claude") return boolean(&f.claude);
  if (name == "hold-budget") {
    auto v = ParseInt(value);
    if (!v) {
      *err = fmt::format("invalid value {} for flag -{}: parse error", textfmt::QuoteText(value), name);
      return false;
    }
    f.hold_budget = *v;
    return true;
  }
  return false;
}

const Def* Find(std::string_view name) {
  for (const Def& d : Defs()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace

FlagParse ParseFlags(std::span<const std::string> args) {
  FlagParse p;
  p.flags.socket = std::string(hookpipe::kPipeName);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.error = fmt::format("bad flag syntax: {}", a);
      return p;
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Def* def = Find(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        p.help = true;
        return p;
      }
      p.error = fmt::format("flag provided but not defined: -{}", name);
      return p;
    }
    std::string err;
    if (def->type == Type::kBool) {
      if (!Set(p.flags, name, value ? *value : std::string_view("true"), &err)) {
        p.error = err;
        return p;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        p.error = fmt::format("flag needs an argument: -{}", name);
        return p;
      }
      value = args[++i];
    }
    if (!Set(p.flags, name, *value, &err)) {
      p.error = err;
      return p;
    }
  }
  return p;
}

std::string Usage() {
  std::string out = "Usage of tovra-hook:\n";
  for (const Def& d : Defs()) {
    std::string line = "  -" + std::string(d.name);
    if (d.type == Type::kString) line += " string";
    if (d.type == Type::kInt) line += " int";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += std::string(d.help);
    const bool zero = d.def.empty() || (d.type == Type::kBool && d.def == "false") || (d.type == Type::kInt && d.def == "0");
    if (!zero) {
      line += d.type == Type::kString ? fmt::format(" (default {})", textfmt::QuoteText(d.def))
                                      : fmt::format(" (default {})", d.def);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tovra::hook
