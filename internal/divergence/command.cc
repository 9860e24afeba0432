#include "internal/divergence/command.h"

#include <array>

#include "internal/textutil/cut.h"

namespace tovra::divergence {
namespace {

constexpr std::array<std::string_view, 13> kWatched = {"curl", "wget", "nc",      "ncat",    "netcat", "base64", "xxd",
                                                       "osascript", "python", "python3", "ruby", "perl", "php"};
constexpr std::array<std::string_view, 18> kKeywords = {"then", "else", "elif",  "do",    "done",   "fi",
                                                        "esac", "in",   "if",    "while", "until",  "for",
                                                        "case", "select", "{",   "}",     "!",      "coproc"};
constexpr std::array<std::string_view, 10> kWrappers = {"sudo",   "env",     "nohup", "time", "xargs",
                                                        "nice",   "stdbuf",  "command", "exec", "doas"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view t : table) {
    if (t == s) return true;
  }
  return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ExecBasename(std::string_view path) {
  if (path.empty()) return "";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> CommandSegments(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto end_segment = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  char quote = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote != 0) {
      if (quote == '"' && c == '\\') {
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    switch (c) {
      case '\n':
      case '&':
      case '(':
      case ')':
      case ';':
      case '|':
        end_segment();
        ++i;
        break;
      case '\'':
      case '"':
        end_segment();
        quote = c;
        ++i;
        break;
      case '#': {
        const std::size_t nl = s.find('\n', i);
        i = nl == std::string_view::npos ? s.size() : nl;
        end_segment();
        break;
      }
      case '$': {
        end_segment();
        if (i + 1 < s.size() && s[i + 1] == '(') {
          int depth = 0;
          std::size_t j = i + 1;
          for (; j < s.size(); ++j) {
            if (s[j] == '(') ++depth;
            if (s[j] == ')' && --depth == 0) break;
          }
          i = j < s.size() ? j + 1 : s.size();
        } else {
          ++i;
        }
        break;
      }
      case '<': {
        end_segment();
        if (i + 1 < s.size() && s[i + 1] == '<') {
          i += 2;
          if (i < s.size() && s[i] == '-') ++i;
          const std::size_t nl = s.find('\n', i);
          std::string term;
          for (char t : s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i)) {
            if (t != '\'' && t != '"' && t != ' ' && t != '\t') term += t;
          }
          if (nl == std::string_view::npos) {
            i = s.size();
            break;
          }
          i = nl + 1;
          // The body, up to and including the terminator line.
          for (;;) {
            if (i >= s.size()) break;
            const std::size_t e = s.find('\n', i);
            const std::string_view line = s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
            i = e == std::string_view::npos ? s.size() : e + 1;
            if (term.empty() || TrimSpace(line) == term) break;
          }
        } else {
          ++i;
        }
        break;
      }
      case '`': {
        end_segment();
        const std::size_t close = s.find('`', i + 1);
        i = close == std::string_view::npos ? s.size() : close + 1;
        break;
      }
      default:
        cur += c;
        ++i;
    }
  }
  end_segment();
  return out;
}

std::set<std::string> CommandNames(std::string_view command) {
  std::set<std::string> names;
  for (const std::string& seg : CommandSegments(command)) {
    std::vector<std::string> words;
    std::string w;
    for (char c : seg) {
      if (IsSpace(c)) {
        if (!w.empty()) words.push_back(std::move(w));
        w.clear();
      } else {
        w += c;
      }
    }
    if (!w.empty()) words.push_back(std::move(w));
    std::size_t k = 0;
    while (k < words.size()) {
      const std::string& word = words[k];
      const bool assignment = word.find('=') != std::string::npos && !word.starts_with('=');
      if (!assignment && !In(kKeywords, ExecBasename(word))) break;
      ++k;
    }
    if (k >= words.size()) continue;
    const std::string name = ExecBasename(words[k]);
    names.insert(name);
    if (!In(kWrappers, name)) continue;
    for (std::size_t j = k + 1; j < words.size(); ++j) {
      if (words[j].starts_with('-') || words[j].find('=') != std::string::npos) continue;
      names.insert(ExecBasename(words[j]));
    }
  }
  return names;
}

std::string CapArgvLabel(std::string_view label) {
  if (label.size() <= kArgvLabelCap) return std::string(label);
  std::string out(label.substr(0, textutil::CutIndex(label, static_cast<std::int64_t>(kArgvLabelCap))));
  out += kTruncatedMarker;
  return out;
}

std::string JoinArgvCapped(const std::vector<std::string>& argv) {
  std::string joined;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i != 0) joined += ' ';
    joined += argv[i];
  }
  return CapArgvLabel(joined);
}

std::optional<Result> CheckCommandExec(const DeclaredIntent* intent, std::string_view exe,
                                       const std::vector<std::string>& argv) {
  if (intent == nullptr || intent->DeclaredCommand.empty()) return std::nullopt;
  const std::string base = ExecBasename(exe);
  if (base.empty() || !In(kWatched, base)) return std::nullopt;
  if (CommandNames(ToLower(intent->DeclaredCommand)).contains(base)) return std::nullopt;
  Result r;
  r.Type = "command_exec_mismatch";
  r.DeclaredPath = intent->DeclaredCommand;
  r.ActualPath = argv.empty() ? base : JoinArgvCapped(argv);
  r.ActualArgv = argv;
  r.ActualAction = "PROCESS_EXEC";
  r.ToolUseID = intent->ToolUseID;
  r.SessionID = intent->SessionID;
  r.AgentID = intent->AgentID;
  r.PID = 0;
  r.Score = 88;
  r.Severity = "high";
  return r;
}

}  // namespace tovra::divergence
