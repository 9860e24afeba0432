#include "internal/inferpaths/shell_text.h"

#include <algorithm>
#include <array>
#include <span>

namespace tovra::inferpaths {

namespace {

constexpr std::array<std::string_view, 7> kShellPrograms = {"sh", "bash", "zsh", "dash", "ksh", "ash", "fish"};

constexpr std::array<std::string_view, 26> kFileReaderPrograms = {
    "cat",  "less",      "more",    "head",      "tail",      "tac",       "base64", "xxd",     "od",
    "hexdump", "strings", "nl",     "rev",       "wc",        "file",      "stat",   "shasum",  "sha1sum",
    "sha256sum", "sha512sum", "md5sum", "cp",    "mv",        "install",   "source", "."};

constexpr std::array<std::string_view, 10> kSudoValueOptions = {"-u", "-g", "-h", "-p", "-C",
                                                                  "-D", "-r", "-t", "-T", "-U"};
constexpr std::array<std::string_view, 2> kDoasValueOptions = {"-u", "-C"};
constexpr std::array<std::string_view, 1> kNiceValueOptions = {"-n"};
constexpr std::array<std::string_view, 8> kXargsValueOptions = {"-n", "-I", "-L", "-P", "-d", "-s", "-E", "-a"};

struct Wrapper {
  std::string_view name;
  // The options that take the following word as their value.
  std::span<const std::string_view> value_options;
};

constexpr std::array<Wrapper, 10> kWrappers = {{
    {"sudo", kSudoValueOptions},
    {"doas", kDoasValueOptions},
    {"command", {}},
    {"env", {}},
    {"nice", kNiceValueOptions},
    {"time", {}},
    {"busybox", {}},
    {"xargs", kXargsValueOptions},
    {"exec", {}},
    {"nohup", {}},
}};

const Wrapper* FindWrapper(std::string_view name) {
  for (const Wrapper& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// What a byte is to the splitters below, one table look-up a byte.
enum ByteClass : unsigned char {
  kSegmentSeparator = 1,  // ends a simple command
  kWordSeparator = 2,     // ends a word
  kQuote = 4,
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : std::string_view("\n\r&();|`")) t[c] |= kSegmentSeparator;
  for (unsigned char c : std::string_view(" \t\n&();|<>`")) t[c] |= kWordSeparator;
  for (unsigned char c : std::string_view("\"'")) t[c] |= kQuote;
  return t;
}();

// Whether c is of any of the classes in mask.
bool Is(char c, unsigned mask) { return (kByteClass[static_cast<unsigned char>(c)] & mask) != 0; }
bool SegmentSeparator(char c) { return Is(c, kSegmentSeparator); }
bool WordSeparator(char c) { return Is(c, kWordSeparator); }
bool IsQuote(char c) { return Is(c, kQuote); }

// Whether the byte at i follows an odd number of backslashes (which escape
// it). Backslashes written just before a byte are never inside quotes: a
// quoted run ends with its quote.
bool Escaped(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  while (n < i && text[i - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// Whether a "|" at i is the second byte of the redirection ">|".
bool ClobberBar(std::string_view text, std::size_t i) {
  return i > 0 && text[i - 1] == '>' && !Escaped(text, i - 1);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The redirection operator that begins at i (a "<", ">" or "&" outside
// quotes): its length, 0 when none does, and the role of the word it takes.
struct Operator {
  std::size_t size = 0;
  WordRole takes = WordRole::kWord;
};

Operator OperatorAt(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
  const char c = s[i];
  if ((c != '&' && Escaped(s, i)) || (c == '&' && at(1) != '>')) return {};
  if (c == '&') return {at(2) == '>' ? 3u : 2u, WordRole::kTarget};
  if (c == '<') {
    // The "-" of "<<-" stays on the delimiter word, which opens no file
    // either way.
    if (at(1) == '<') return {at(2) == '<' ? 3u : 2u, WordRole::kNoFile};
    if (at(1) == '&') return {2, WordRole::kNoFile};
    return {at(1) == '>' ? 2u : 1u, WordRole::kTarget};
  }
  if (at(1) == '&') return {2, WordRole::kNoFile};
  return {at(1) == '>' || at(1) == '|' ? 2u : 1u, WordRole::kTarget};
}

// ShellTokensAt, and with roles the role of each word into roles (one
// reading for both, so the byte loop exists once).
std::size_t TokensAt(std::string_view segment, std::vector<std::string>& out, std::size_t n,
                     std::vector<WordRole>* roles, bool* redirected) {
  // One allocation for an ordinary segment instead of the doublings, and
  // the strings already in out are refilled rather than freed.
  out.reserve(n + std::min<std::size_t>(segment.size() / 2 + 1, 16));
  if (roles != nullptr) roles->reserve(out.capacity());
  bool open = false;                   // a word is being read into out[n]
  bool quoted = false;                 // the open word holds a quoted run
  WordRole role = WordRole::kWord;     // the open word's role
  WordRole pending = WordRole::kWord;  // the role of the next word
  const auto word = [&]() -> std::string& {
    if (!open) {
      open = true;
      if (n == out.size()) out.emplace_back();
      out[n].clear();
      role = pending;
      pending = WordRole::kWord;
      quoted = false;
    }
    return out[n];
  };
  // Ends the open word; an empty one is dropped.
  const auto close = [&] {
    if (open && !out[n].empty()) {
      if (roles != nullptr) {
        if (n < roles->size()) {
          (*roles)[n] = role;
        } else {
          roles->push_back(role);
        }
      }
      ++n;
    }
    open = false;
  };
  // Runs of bytes go into the word at once: a quoted run up to its closing
  // quote (or the end), an unquoted one up to the next quote or separator.
  const std::size_t size = segment.size();
  std::size_t i = 0;
  while (i < size) {
    const char c = segment[i];
    if (IsQuote(c)) {
      const std::size_t close_at = segment.find(c, i + 1);
      const std::size_t end = close_at == std::string_view::npos ? size : close_at;
      if (end > i + 1) word().append(segment.substr(i + 1, end - i - 1));
      quoted = true;
      i = close_at == std::string_view::npos ? size : close_at + 1;
      continue;
    }
    if (WordSeparator(c)) {
      if (roles != nullptr && (c == '<' || c == '>' || c == '&')) {
        const Operator op = OperatorAt(segment, i);
        if (op.size != 0) {
          *redirected = true;
          // A descriptor number written against the operator is part of it.
          if (open && c != '&' && !quoted && AllDigits(out[n])) role = WordRole::kNoFile;
          close();
          pending = op.takes;
          i += op.size;
          continue;
        }
      }
      close();
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < size && !Is(segment[j], kQuote | kWordSeparator)) ++j;
    word().append(segment.substr(i, j - i));
    i = j;
  }
  close();
  return n;
}

}  // namespace

bool IsShellProgram(std::string_view name) { return InNames(kShellPrograms, name); }
bool IsFileReaderProgram(std::string_view name) { return InNames(kFileReaderPrograms, name); }
bool IsWrapperProgram(std::string_view name) { return FindWrapper(name) != nullptr; }

// Separators and quotes are ASCII, so a byte walk splits where a walk by
// code points would, and bytes of invalid UTF-8 pass through unchanged.
std::vector<std::string_view> CommandSegmentViews(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(std::min<std::size_t>(text.size() / 2 + 1, 16));
  // Every byte but an unquoted separator joins the segment it is in, so a
  // segment is the run between two separators.
  const auto split = [&](bool quotes) {
    out.clear();
    std::size_t start = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (SegmentSeparator(c) && !(c == '|' && ClobberBar(text, i))) {
        if (i > start) out.push_back(text.substr(start, i - start));
        start = i + 1;
        continue;
      }
      if (quotes && IsQuote(c)) quote = c;
    }
    if (text.size() > start) out.push_back(text.substr(start));
    return quote == 0;
  };
  if (!split(true)) split(false);
  return out;
}

std::vector<std::string> CommandSegments(std::string_view text) {
  const std::vector<std::string_view> views = CommandSegmentViews(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string> ShellTokens(std::string_view segment) {
  std::vector<std::string> out;
  ShellTokensInto(segment, out);
  return out;
}

void ShellTokensInto(std::string_view segment, std::vector<std::string>& out) {
  out.resize(ShellTokensAt(segment, out, 0));
}

std::size_t ShellTokensAt(std::string_view segment, std::vector<std::string>& out, std::size_t n) {
  return TokensAt(segment, out, n, nullptr, nullptr);
}

bool ShellWordsInto(std::string_view segment, std::vector<std::string>& out, std::vector<WordRole>& roles) {
  bool redirected = false;
  const std::size_t n = TokensAt(segment, out, 0, &roles, &redirected);
  out.resize(n);
  roles.resize(n);
  return redirected;
}

std::vector<std::string> UnwrapCommand(std::vector<std::string> words) {
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(WrapperWords(words)));
  return words;
}

std::size_t WrapperWords(std::span<const std::string> words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const Wrapper* w = FindWrapper(ProgramName(words[i]));
    if (w == nullptr) break;
    ++i;
    while (i < words.size()) {
      const std::string& word = words[i];
      if (std::find(w->value_options.begin(), w->value_options.end(), word) != w->value_options.end()) {
        i = std::min(i + 2, words.size());
      } else if (word.starts_with("-")) {
        ++i;
      } else if (w->name == "env" && IsEnvAssignment(word)) {
        ++i;
      } else {
        break;
      }
    }
  }
  return i;
}

bool IsEnvAssignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string ProgramName(std::string_view word) {
  while (!word.empty() && IsQuote(word.front())) word.remove_prefix(1);
  while (!word.empty() && IsQuote(word.back())) word.remove_suffix(1);
  const std::size_t sep = word.find_last_of("/\\");
  if (sep != std::string_view::npos && sep + 1 < word.size()) return std::string(word.substr(sep + 1));
  return std::string(word);
}

}  // namespace tovra::inferpaths
