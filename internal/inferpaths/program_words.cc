#include "internal/inferpaths/program_words.h"

#include <algorithm>
#include <array>
#include <span>

#include "internal/inferpaths/shell_text.h"

namespace tovra::inferpaths {

namespace {

constexpr std::array<std::string_view, 16> kShellKeywords = {"if",    "then", "else", "elif", "fi", "while",
                                                             "until", "do",   "done", "!",    "time", "{",
                                                             "}",     "[[",   "]]",   "coproc"};
constexpr std::array<std::string_view, 6> kCompoundStarters = {"for", "select", "case", "in", "esac", "function"};
constexpr std::array<std::string_view, 3> kDirChangers = {"cd", "pushd", "popd"};
constexpr std::array<std::string_view, 5> kDeclarationBuiltins = {"export", "declare", "typeset", "readonly",
                                                                  "local"};
constexpr std::array<std::string_view, 69> kShellBuiltins = {
    "alias",   "bg",       "bind",     "break",     "builtin", "caller",  "cd",      "command", "compgen",
    "complete", "compopt", "continue", "declare",   "dirs",    "disown",  "echo",    "enable",  "eval",
    "exec",    "exit",     "export",   "false",     "fc",      "fg",      "getopts", "hash",    "help",
    "history", "jobs",     "kill",     "let",       "local",   "logout",  "mapfile", "popd",    "printf",
    "pushd",   "pwd",      "read",     "readarray", "readonly", "return", "set",     "shift",   "shopt",
    "source",  ".",        "suspend",  "test",      "[",       "times",   "trap",    "true",    "type",
    "typeset", "ulimit",   "umask",    "unalias",   "unset",   "wait",    "autoload", "emulate", "setopt",
    "unsetopt", "zmodload", "rehash",  "whence",    "where",   "which"};

constexpr std::string_view kPlaceholder = "$SUBST";

bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

bool AssignsPath(std::string_view word) { return IsEnvAssignment(word) && word.starts_with("PATH="); }

bool LiteralProgram(std::string_view word) {
  if (word.empty() || word.front() == '-' || word.front() == '~') return false;
  return word.find_first_of("$`*?[]{}\\= \t\r\n") == std::string_view::npos;
}

std::ptrdiff_t MatchingParen(std::string_view text, std::size_t start) {
  int depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return -1;
      i = close;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return static_cast<std::ptrdiff_t>(i);
      --depth;
    }
  }
  return -1;
}

SplitText SplitSubstitutions(std::string_view text) {
  SplitText out;
  bool in_double = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : 0;
    if (c == '\\' && i + 1 < text.size()) {
      out.outer.append(text.substr(i, 2));
      i += 2;
    } else if (c == '"') {
      out.outer.push_back(c);
      in_double = !in_double;
      ++i;
    } else if (c == '\'' && !in_double) {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return out;
      out.outer.append(text.substr(i, close - i + 1));
      i = close + 1;
    } else if (c == '`') {
      const std::size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) return out;
      out.bodies.push_back(text.substr(i + 1, close - i - 1));
      out.outer.append(kPlaceholder);
      i = close + 1;
    } else if (next == '(' && (c == '$' || ((c == '<' || c == '>') && !in_double))) {
      const std::ptrdiff_t close = MatchingParen(text, i + 1);
      if (close < 0) return out;
      const auto end = static_cast<std::size_t>(close);
      const std::string_view body = text.substr(i + 2, end - i - 2);
      if (!(c == '$' && body.starts_with("("))) out.bodies.push_back(body);
      out.outer.append(kPlaceholder);
      i = end + 1;
    } else {
      // A run of bytes none of the cases above starts with goes out at once.
      std::size_t j = i + 1;
      while (j < text.size()) {
        const char d = text[j];
        if (d == '\\' || d == '"' || d == '\'' || d == '`') break;
        // A "$(", "<(" or ">(" after the first byte of the run starts a case
        // at its first byte; at the first byte it did not (a "<(" within
        // double quotes).
        if (d == '(' && j - 1 > i && (text[j - 1] == '$' || text[j - 1] == '<' || text[j - 1] == '>')) {
          --j;
          break;
        }
        ++j;
      }
      out.outer.append(text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

namespace {

// The words of every segment of a text, read once: segment k's words are
// words[ends[k - 1]] up to words[ends[k]].
struct SegmentWords {
  std::vector<std::string> words;
  std::vector<std::size_t> ends;

  explicit SegmentWords(std::string_view text) {
    const std::vector<std::string_view> segments = CommandSegmentViews(text);
    ends.reserve(segments.size());
    // Room for every word at once: a segment's own reservation would move
    // the words read so far each time the list grows.
    words.reserve(std::min<std::size_t>(text.size() / 2 + 1, 512));
    std::size_t n = 0;
    for (const std::string_view segment : segments) {
      n = ShellTokensAt(segment, words, n);
      ends.push_back(n);
    }
    words.resize(n);
  }
  std::span<const std::string> Segment(std::size_t k) const {
    const std::size_t from = k == 0 ? 0 : ends[k - 1];
    return std::span<const std::string>(words).subspan(from, ends[k] - from);
  }
};

std::vector<std::string> DefinedNamesOf(std::string_view text, const SegmentWords& segments) {
  std::vector<std::string> names;
  for (std::size_t i = text.find('('); i != std::string_view::npos; i = text.find('(', i + 1)) {
    std::size_t end = i;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    std::size_t start = end;
    while (start > 0 && NameByte(text[start - 1])) --start;
    if (start < end) names.emplace_back(text.substr(start, end - start));
  }
  for (std::size_t k = 0; k < segments.ends.size(); ++k) {
    const std::span<const std::string> words = segments.Segment(k);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "function" && i + 1 < words.size()) {
        names.push_back(words[i + 1]);
      } else if (words[i] == "alias") {
        for (std::size_t j = i + 1; j < words.size(); ++j) {
          const std::size_t eq = words[j].find('=');
          if (eq != std::string::npos && eq > 0) names.push_back(words[j].substr(0, eq));
        }
      } else if (words[i] == "hash" && i + 1 < words.size() && words[i + 1] == "-p" && i + 3 < words.size()) {
        names.push_back(ProgramName(words[i + 3]));
      }
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> DefinedNames(std::string_view text) { return DefinedNamesOf(text, SegmentWords(text)); }

std::vector<ProgramWord> ProgramWordsOf(std::string_view text) {
  std::vector<ProgramWord> out;
  const SegmentWords segments(text);
  const std::vector<std::string> names = DefinedNamesOf(text, segments);
  bool after_cd = false;
  bool after_path_change = false;
  for (std::size_t k = 0; k < segments.ends.size(); ++k) {
    std::span<const std::string> words = segments.Segment(k);
    bool path_assigned = false;
    std::size_t first = 0;
    for (;;) {
      if (first < words.size() && InNames(kShellKeywords, words[first])) {
        ++first;
      } else if (words.size() - first >= 2 && words[first] == "function") {
        first += 2;
      } else {
        break;
      }
    }
    if (first >= words.size() || InNames(kCompoundStarters, words[first])) continue;
    while (first < words.size() && IsEnvAssignment(words[first])) {
      if (AssignsPath(words[first])) path_assigned = true;
      ++first;
    }
    if (first >= words.size()) {
      if (path_assigned) after_path_change = true;
      continue;
    }
    words = words.subspan(first);
    const std::size_t wrappers = WrapperWords(words);
    for (std::size_t i = 0; i < wrappers; ++i) {
      if (AssignsPath(words[i])) path_assigned = true;
    }
    const std::span<const std::string> rest = words.subspan(wrappers);
    if (rest.empty()) continue;
    const std::string& candidate = rest[0];
    const std::string name = ProgramName(candidate);
    if (InNames(kDirChangers, name)) {
      after_cd = true;
      continue;
    }
    if (InNames(kDeclarationBuiltins, name)) {
      if (std::any_of(rest.begin() + 1, rest.end(), [](const std::string& w) { return AssignsPath(w); })) {
        after_path_change = true;
      }
      continue;
    }
    if (InNames(kShellBuiltins, name) || InNames(kShellKeywords, name) || InNames(kCompoundStarters, name) ||
        std::find(names.begin(), names.end(), name) != names.end() || !LiteralProgram(candidate)) {
      continue;
    }
    out.push_back(ProgramWord{candidate, path_assigned, after_cd, after_path_change});
  }
  return out;
}

std::vector<ProgramWord> ProgramWords(std::string_view command) {
  // One frame per text being read: its split, and the next body to descend
  // into. A text's own words are appended once all its bodies are done,
  // which gives the order of a recursive reading without its call depth.
  struct Frame {
    SplitText split;
    std::size_t next_body = 0;
  };
  std::vector<ProgramWord> out;
  std::vector<Frame> stack;
  stack.push_back(Frame{SplitSubstitutions(command)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_body < top.split.bodies.size()) {
      const std::string_view body = top.split.bodies[top.next_body++];
      stack.push_back(Frame{SplitSubstitutions(body)});
      continue;
    }
    std::vector<ProgramWord> own = ProgramWordsOf(top.split.outer);
    out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    stack.pop_back();
  }
  return out;
}

}  // namespace tovra::inferpaths
