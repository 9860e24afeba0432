#include "internal/scriptread/classify.h"

#include "internal/textfmt/ascii.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tovra::scriptread {

namespace {

constexpr std::array<std::string_view, 16> kReasons = {
    "read",          "not_literal",    "no_root",  "root_excluded", "cwd_outside_root",      "symlink",
    "hard_link",     "not_regular",    "owner_mismatch", "too_large", "binary", "interpreter_not_shell",
    "shebang_mismatch", "no_shebang", "budget",   "unsupported_os"};

constexpr std::array<std::string_view, 5> kShellFamily = {"sh", "bash", "zsh", "dash", "ksh"};

constexpr std::array<std::string_view, 22> kNonShellInterpreters = {
    "node",   "nodejs", "deno", "bun",    "perl",    "ruby",  "php",  "osascript",
    "pwsh",   "powershell", "expect", "tclsh", "wish", "lua",  "luajit", "rscript",
    "mksh",   "fish",   "csh",  "tcsh",   "ash",     "busybox-sh"};

// Long options whose value is the next argument when written without "=".
constexpr std::array<std::string_view, 6> kValueLongOptions = {"--rcfile",   "--init-file",     "--emulate",
                                                               "--features", "--debugger-file", "--profile-file"};

const std::string_view kDynamic("\0dyn", 4);

template <std::size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::string Lower(std::string_view s) { return textfmt::LowerASCII(s); }

bool IsNonShellInterpreter(std::string_view name) {
  const std::string n = Lower(name);
  return In(kNonShellInterpreters, n) || n.starts_with("python") || n.starts_with("pypy");
}

bool LiteralToken(std::string_view t) {
  if (t.empty() || t == kDynamic) return false;
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == 127) return false;
    switch (c) {
      case '$': case '`': case '"': case '\'': case '\\': case '*': case '?': case '[': case ']':
      case '{': case '}': case '~': case ';': case '|': case '&': case '(': case ')': case '<':
      case '>': case '!': case '#':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool InteriorDotDot(std::string_view path) {
  bool named = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (named) return true;
    } else if (!seg.empty() && seg != ".") {
      named = true;
    }
    i = slash + 1;
  }
  return false;
}

bool LiterallyResolvable(std::string_view path) { return !path.ends_with("/") && !InteriorDotDot(path); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsStdinPath(std::string_view p) {
  if (p == "/dev/stdin") return true;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (p.starts_with(prefix) && AllDigits(p.substr(prefix.size()))) return true;
  }
  return false;
}

struct OptionScan {
  std::size_t operand = 0;  // position of the operand; args.size() when none
  bool failed = false;      // --command: inline code
  bool inline_code = false;
  bool stdin_seen = false;
};

// A leading byte other than '-' or '+' ends the options. UTF-8 and the
// marker's NUL both count as such.
OptionScan ScanShellOptions(std::span<const std::string> args) {
  OptionScan s;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == kDynamic) {
      s.operand = i;
      return s;
    }
    if (a == "--" || a == "-") {
      if (a == "-") s.stdin_seen = true;
      s.operand = i + 1;
      return s;
    }
    if (a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      if (name == "--command") {
        s.failed = true;
        return s;
      }
      if (eq == std::string::npos && (name == "--init-command" || In(kValueLongOptions, name))) {
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (a.empty() || (a[0] != '-' && a[0] != '+')) {
      s.operand = i;
      return s;
    }
    if (a[0] == '-') {
      if (a.find('c', 1) != std::string::npos) s.inline_code = true;
      if (a.find('s', 1) != std::string::npos) s.stdin_seen = true;
    }
    if (a.size() >= 2 && (a.back() == 'o' || a.back() == 'O')) {
      i += 2;
    } else {
      ++i;
    }
  }
  s.operand = args.size();
  return s;
}

// The script operand of a shell's arguments, or nullptr.
const std::string* ShellOperand(std::span<const std::string> args) {
  const OptionScan s = ScanShellOptions(args);
  if (s.failed || s.inline_code || s.stdin_seen || s.operand >= args.size()) return nullptr;
  const std::string& op = args[s.operand];
  if (!LiteralToken(op) || IsStdinPath(op)) return nullptr;
  return &op;
}

std::string BaseName(std::string_view prog) {
  while (!prog.empty() && prog.back() == '/') prog.remove_suffix(1);
  const std::size_t slash = prog.rfind('/');
  if (slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  if (prog.empty()) return "/";
  return Lower(prog);
}

Classification Reason(std::string_view reason) { return Classification{.reason = std::string(reason)}; }

}  // namespace

Classification Classify(std::span<const std::string> argv) {
  if (argv.empty() || argv[0].empty()) return {};
  const std::string& prog = argv[0];
  const bool has_slash = prog.find('/') != std::string::npos;
  if (!LiteralToken(prog)) {
    if (has_slash || prog == kDynamic) return Reason(kReasonNotLiteral);
    return {};
  }
  const std::string base = BaseName(prog);
  if (IsNonShellInterpreter(base)) return Reason(kReasonInterpreterNotShell);
  if (In(kShellFamily, base)) {
    const std::string* op = ShellOperand(argv.subspan(1));
    if (op != nullptr && LiterallyResolvable(*op)) {
      return Classification{.kind = std::string(kShellInterpreter), .interpreter = base, .path = *op};
    }
    return Reason(kReasonNotLiteral);
  }
  if (!has_slash) return {};
  if (LiterallyResolvable(prog)) return Classification{.kind = std::string(kDirectExec), .path = prog};
  return Reason(kReasonNotLiteral);
}

bool IsShellFamily(std::string_view name) { return In(kShellFamily, Lower(name)); }

std::span<const std::string_view> Reasons() { return kReasons; }

}  // namespace tovra::scriptread
