#include "internal/promptsummary/split.h"

#include <algorithm>
#include <array>
#include <map>

namespace tovra::promptsummary {
namespace {

constexpr std::array<std::string_view, 13> kWrapperPrograms = {
    "sudo", "doas", "env", "command", "exec", "nohup", "time", "nice", "timeout", "stdbuf", "caffeinate", "ionice",
    "builtin"};

constexpr std::array<std::string_view, 9> kLeadingKeywords = {"if", "then", "else", "elif", "do",
                                                               "while", "until", "!", "{"};

bool WrapperValueFlag(std::string_view wrapper, std::string_view flag) {
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> table = {
      {"sudo", {"-u", "-g", "-C", "-h", "-p", "-U", "-r", "-t", "-T", "-D"}},
      {"doas", {"-u", "-C"}},
      {"nice", {"-n"}},
      {"ionice", {"-c", "-n", "-p"}},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}},
      {"env", {"-u", "--unset", "-C", "--chdir"}},
  };
  const auto it = table.find(wrapper);
  return it != table.end() && std::ranges::find(it->second, flag) != it->second.end();
}

bool IsDelimStop(char c) {
  return c == '\t' || c == '\n' || c == ' ' || c == '&' || c == '(' || c == ')' || c == ';' || c == '<' ||
         c == '>' || c == '|';
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  SplitResult Run() {
    std::size_t i = 0;
    const std::size_t n = s_.size();
    while (i < n) {
      const char c = s_[i];
      if (c == '\\') {
        Add(i, i + (i + 1 < n ? 2 : 1));
        i += i + 1 < n ? 2 : 1;
      } else if (c == '\'') {
        const auto close = s_.find('\'', i + 1);
        if (close == std::string_view::npos) {
          out_.opaque.insert("parse_failed");
          Add(i, n);
          i = n;
        } else {
          Add(i, close + 1);
          i = close + 1;
        }
      } else if (c == '"') {
        i = Quoted(i, 1, '"');
      } else if (c == '$' && i + 1 < n && s_[i + 1] == '\'') {
        i = Quoted(i, 2, '\'');
      } else if ((c == '$' && i + 1 < n && s_[i + 1] == '(') ||
                 ((c == '<' || c == '>') && i + 1 < n && s_[i + 1] == '(' && !in_tok_)) {
        out_.indirect = true;
        std::size_t j = i + 1;  // at the '('
        int depth = 0;
        bool closed = false;
        for (; j < n; ++j) {
          if (s_[j] == '(') ++depth;
          if (s_[j] == ')' && --depth == 0) {
            closed = true;
            ++j;
            break;
          }
        }
        if (!closed) out_.opaque.insert("parse_failed");
        Add(i, j);
        i = j;
      } else if (c == ' ' || c == '\t') {
        EndToken();
        ++i;
      } else if (c == '`') {
        out_.indirect = true;
        const auto close = s_.find('`', i + 1);
        if (close == std::string_view::npos) {
          out_.opaque.insert("parse_failed");
          Add(i, n);
          i = n;
        } else {
          Add(i, close + 1);
          i = close + 1;
        }
      } else if (c == '<' && i + 1 < n && s_[i + 1] == '<') {
        i = Heredoc(i);
      } else if (c == '\n' && !pending_.empty()) {
        i = Bodies(i);
      } else if (c == '&' && i + 1 < n && s_[i + 1] == '>') {
        EndToken();
        std::size_t j = i + 1;
        while (j < n && s_[j] == '>') ++j;
        Add(i, j);
        EndToken();
        i = j;
      } else if (c == '|' || c == '&' || c == ';' || c == '\n' || c == '(' || c == ')') {
        bool pipe = false;
        std::size_t at = i;
        std::size_t next = i + 1;
        if (c == '|') {
          const bool prev_bar = i > 0 && s_[i - 1] == '|';
          if (i + 1 < n && s_[i + 1] == '&') {
            pipe = true;
            at = i + 1;
            next = i + 2;
          } else if (!(i + 1 < n && s_[i + 1] == '|') && !prev_bar) {
            pipe = true;
          }
        }
        EndSegment(static_cast<std::int64_t>(at), pipe);
        i = next;
      } else if (c == '<' || c == '>') {
        std::size_t j = i;
        while (j < n && (s_[j] == '&' || s_[j] == '<' || s_[j] == '>')) ++j;
        if (s_[j - 1] == '&') {
          while (j < n && ((s_[j] >= '0' && s_[j] <= '9') || s_[j] == '-')) ++j;
        }
        if (!(in_tok_ && AllDigits(tok_))) EndToken();
        Add(i, j);
        EndToken();
        i = j;
      } else {
        Add(i, i + 1);
        ++i;
      }
    }
    EndSegment(static_cast<std::int64_t>(n), false);
    return std::move(out_);
  }

 private:
  void Mark(std::size_t at) {
    if (cur_.start < 0) cur_.start = static_cast<std::int64_t>(at);
  }
  void Add(std::size_t from, std::size_t to) {
    Mark(from);
    tok_.append(s_.substr(from, to - from));
    in_tok_ = true;
  }
  void EndToken() {
    if (in_tok_ && cur_.toks.size() < kMaxSegmentTokens) cur_.toks.push_back(tok_);
    tok_.clear();
    in_tok_ = false;
  }
  void EndSegment(std::int64_t end, bool pipe) {
    EndToken();
    if (cur_.start >= 0 && !cur_.toks.empty()) {
      cur_.end = end;
      cur_.before_pipe = pipe;
      if (out_.cmds.size() >= kMaxSegments) {
        out_.opaque.insert("cap");
      } else {
        out_.cmds.push_back(std::move(cur_));
      }
    }
    cur_ = SimpleCmd{};
    cur_.after_pipe = pipe;
  }

  // A double-quoted (or ANSI-C) text from i; open is the opener's length.
  std::size_t Quoted(std::size_t i, std::size_t open, char close) {
    std::size_t j = i + open;
    while (j < s_.size()) {
      if (s_[j] == '\\') {
        j += 2;
        continue;
      }
      if (s_[j] == close) {
        Add(i, j + 1);
        return j + 1;
      }
      ++j;
    }
    out_.opaque.insert("parse_failed");
    Add(i, s_.size());
    return s_.size();
  }

  std::size_t Heredoc(std::size_t i) {
    EndToken();
    cur_.heredoc = true;
    std::string_view op = "<<";
    if (s_.substr(i, 3) == "<<<") {
      op = "<<<";
    } else if (s_.substr(i, 3) == "<<-") {
      op = "<<-";
    }
    Add(i, i + op.size());
    EndToken();
    std::size_t j = i + op.size();
    if (op == "<<<") return j;
    const std::size_t after_op = j;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    std::size_t k = j;
    while (k < s_.size() && !IsDelimStop(s_[k])) ++k;
    const std::string_view word = s_.substr(j, k - j);
    std::string delim = Unquote(word);
    if (delim.empty()) return after_op;
    pending_.push_back(std::move(delim));
    Add(j, k);
    EndToken();
    return k;
  }

  // At a newline with heredoc bodies pending: consume the bodies and end the
  // segment after the last terminator line.
  std::size_t Bodies(std::size_t nl) {
    EndToken();
    std::size_t pos = nl + 1;
    for (const auto& delim : pending_) {
      while (pos < s_.size()) {
        auto eol = s_.find('\n', pos);
        const std::size_t line_end = eol == std::string_view::npos ? s_.size() : eol;
        std::string_view line = s_.substr(pos, line_end - pos);
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        pos = eol == std::string_view::npos ? s_.size() : eol + 1;
        if (line == delim) break;
      }
    }
    pending_.clear();
    EndSegment(static_cast<std::int64_t>(pos), false);
    return pos;
  }

  std::string_view s_;
  SplitResult out_;
  SimpleCmd cur_;
  std::string tok_;
  bool in_tok_ = false;
  std::vector<std::string> pending_;
};

}  // namespace

SplitResult SplitShell(std::string_view command) { return Splitter(command).Run(); }

bool IsRedirection(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  const std::size_t op = i;
  bool angle = false;
  while (i < t.size() && (t[i] == '&' || t[i] == '<' || t[i] == '>')) {
    angle = angle || t[i] != '&';
    ++i;
  }
  if (i == op || !angle) return false;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '-')) ++i;
  return i == t.size();
}

bool IsAssignment(std::string_view t) {
  const auto eq = t.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = t[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string Unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\'' && c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

std::string BaseName(std::string_view w) {
  if (w.empty()) return ".";
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  if (w == "/") return "/";
  const auto slash = w.rfind('/');
  return std::string(slash == std::string_view::npos ? w : w.substr(slash + 1));
}

int Program(const std::vector<std::string>& toks) {
  std::size_t i = 0;
  const std::size_t n = toks.size();
  while (true) {
    while (i < n) {
      const std::string& t = toks[i];
      if (IsAssignment(t) || std::ranges::find(kLeadingKeywords, std::string_view(t)) != kLeadingKeywords.end()) {
        ++i;
        continue;
      }
      if (IsRedirection(t)) {
        // A duplication that carries its own target (2>&1, >&-) stands alone.
        std::size_t k = 0;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
        std::size_t op_end = k;
        while (op_end < t.size() && (t[op_end] == '&' || t[op_end] == '<' || t[op_end] == '>')) ++op_end;
        const bool alone = t[op_end - 1] == '&' && op_end < t.size();
        i += alone ? 1 : 2;
        continue;
      }
      break;
    }
    if (i >= n) return -1;
    const std::string base = BaseName(Unquote(toks[i]));
    if (std::ranges::find(kWrapperPrograms, std::string_view(base)) == kWrapperPrograms.end()) {
      return static_cast<int>(i);
    }
    ++i;
    while (i < n) {
      const std::string& t = toks[i];
      if (t == "--") {
        ++i;
        break;
      }
      if (t.size() > 1 && t[0] == '-') {
        i += WrapperValueFlag(base, t) ? 2 : 1;
        continue;
      }
      if (base == "env" && IsAssignment(t)) {
        ++i;
        continue;
      }
      break;
    }
    if (base == "timeout" && i < n && !toks[i].empty() && toks[i][0] >= '0' && toks[i][0] <= '9') ++i;
  }
}

}  // namespace tovra::promptsummary
