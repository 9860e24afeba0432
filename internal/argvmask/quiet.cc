#include "internal/argvmask/quiet.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <memory>

#include "internal/argvmask/shell_line.h"
#include "internal/argvmask/tokenize.h"

namespace tovra::argvmask {
namespace {

// The most quoting bytes a text masked at depth may hold: every level of
// words nested below the first consumes at least one quote or backslash, so
// with at most this many the pass never goes past its depth limit.
std::atomic<bool> g_every_pass{false};

constexpr int MaxQuoting(int depth) { return kMaxShellDepth - 1 - depth; }

// Brace groups without ',' or ".." expand to themselves, but each costs the
// brace budget a unit (and one per 256 bytes); within these bounds the budget
// of a segment cannot run out.
constexpr int kMaxPlainBraces = 1024;
constexpr std::size_t kMaxBracedText = 512 << 10;

// The names the rules key on, in lower case with '-' and '_' removed:
// credential options, sensitive names and suffixes, sensitive headers. A rule
// fires only where one of them ends a name.
constexpr std::array<std::string_view, 23> kNameEnds = {
    "pass",      "password",  "passwd",     "passphrase",    "passin",   "passout",     "token",     "secret",
    "secretkey", "apikey",    "accesskey",  "authkey",       "privatekey", "stripekey", "credential", "credentials",
    "auth",      "dsn",       "databaseurl", "redisurl",     "bearer",   "cookie",      "authorization"};

// kNameEnds by last byte, so that each end of a name is checked against the
// few words that can end there.
struct EndTable {
  std::array<std::array<std::string_view, 8>, 26> by_last{};
  std::array<std::uint8_t, 26> count{};
  constexpr EndTable() {
    for (std::string_view w : kNameEnds) {
      const int k = w.back() - 'a';
      by_last[k][count[k]++] = w;
    }
  }
};
constexpr EndTable kEnds;

// Views of texts up to this size live on the stack.
constexpr std::size_t kSmallText = 1024;

// Two views of a text: loose is lower case with quotes, backslashes and '$'
// removed; dense is loose without '-' and '_'. cut marks a position where
// quoting bytes were removed just before (a decoded word may hold one there,
// or end or begin there).
class Views {
 public:
  // capacity: the bytes of every text to be added, with one separator each.
  explicit Views(std::size_t capacity) {
    cap_ = std::max(capacity, kSmallText);
    char* base = small_;
    if (capacity > kSmallText) {
      heap_ = std::make_unique_for_overwrite<char[]>(4 * cap_);
      base = heap_.get();
    }
    loose_ = base;
    loose_cut_ = base + cap_;
    dense_ = base + 2 * cap_;
    dense_cut_ = base + 3 * cap_;
  }
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  void Add(std::string_view text);
  // Ends the current text so that words of two texts never join.
  void Separate() {
    loose_[nl_] = '\n';
    loose_cut_[nl_++] = 0;
    dense_[nd_] = '\n';
    dense_cut_[nd_++] = 0;
  }

  std::string_view loose() const { return {loose_, nl_}; }
  std::string_view dense() const { return {dense_, nd_}; }
  bool loose_cut(std::size_t i) const { return loose_cut_[i] != 0; }
  bool dense_cut(std::size_t i) const { return dense_cut_[i] != 0; }
  bool seen(char c) const { return seen_[static_cast<unsigned char>(c)]; }

  int quoting = 0;      // the most quoting bytes of one text added
  bool refuse = false;  // a construct the proof does not cover
  int brace_count = 0;
  std::size_t bytes = 0;

 private:
  std::size_t cap_ = 0;
  char* loose_ = nullptr;
  char* loose_cut_ = nullptr;
  char* dense_ = nullptr;
  char* dense_cut_ = nullptr;
  std::size_t nl_ = 0, nd_ = 0;
  std::array<bool, 256> seen_{};
  std::unique_ptr<char[]> heap_;
  char small_[4 * kSmallText];  // written before it is read
};

// What Views::Add does with each byte.
enum ByteKind : std::uint8_t { kKeep, kUpper, kQuote, kBackslash, kDollar, kRefused, kBrace, kJoiner };
struct ByteKinds {
  std::array<ByteKind, 256> of{};
  constexpr ByteKinds() {
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kUpper;
    of['\''] = of['"'] = of['`'] = kQuote;
    of['\\'] = kBackslash;
    of['$'] = kDollar;
    of['#'] = of['<'] = kRefused;
    of['{'] = kBrace;
    of['-'] = of['_'] = kJoiner;
  }
};
constexpr ByteKinds kKinds;

void Views::Add(std::string_view text) {
  char cut = 0;
  int q = 0;
  bytes += text.size();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    switch (kKinds.of[static_cast<unsigned char>(c)]) {
      case kQuote:
        ++q;
        cut = 1;
        continue;
      case kBackslash:
        ++q;
        cut = 1;
        // A backslash-newline joins the lines around it.
        if (i + 1 < n && text[i + 1] == '\n') ++i;
        continue;
      case kDollar:
        if (i + 1 < n && text[i + 1] == '\'') refuse = true;
        cut = 1;
        continue;
      case kRefused:
        refuse = true;
        continue;
      case kBrace:
        ++brace_count;
        break;
      case kUpper:
        c = static_cast<char>(c - 'A' + 'a');
        break;
      case kJoiner:
        seen_[static_cast<unsigned char>(c)] = true;
        loose_[nl_] = c;
        loose_cut_[nl_++] = cut;
        cut = 0;
        continue;
      case kKeep:
        break;
    }
    seen_[static_cast<unsigned char>(c)] = true;
    loose_[nl_] = c;
    loose_cut_[nl_++] = cut;
    dense_[nd_] = c;
    dense_cut_[nd_++] = cut;
    cut = 0;
  }
  quoting = std::max(quoting, q);
}

bool Has(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsNameByte(char c) { return IsAlnum(c) || c == '-' || c == '_'; }

// word where an option can begin in loose: at the start, after a byte that
// is not a letter or digit (a blank, an opening quote run, another dash), or
// where quoting bytes were removed (none of them is a letter or digit).
bool HasOption(const Views& v, std::string_view word) {
  const std::string_view s = v.loose();
  for (std::size_t p = s.find(word); p != std::string_view::npos; p = s.find(word, p + 1))
    if (p == 0 || !IsAlnum(s[p - 1]) || v.loose_cut(p)) return true;
  return false;
}

// Whether a word of kNameEnds ends a name in dense: followed by the end, a
// byte that is not a letter or digit, or removed quoting.
bool HasNameEnd(const Views& v) {
  const std::string_view s = v.dense();
  for (std::size_t q = 1; q <= s.size(); ++q) {
    const char last = s[q - 1];
    if (last < 'a' || last > 'z') continue;
    if (q < s.size() && IsAlnum(s[q]) && !v.dense_cut(q)) continue;
    const int k = last - 'a';
    for (int j = 0; j < kEnds.count[k]; ++j) {
      const std::string_view w = kEnds.by_last[k][j];
      if (q >= w.size() && s.compare(q - w.size(), w.size(), w) == 0) return true;
    }
  }
  return false;
}

// "pwd" as a rule sees it: the option --pwd, MYSQL_PWD and names ending
// "_PWD" or, in camel case, "...Pwd"; never the bare word ($PWD, pwd).
bool HasPwdName(const Views& v) {
  const std::string_view s = v.loose();
  for (std::size_t p = s.find("pwd"); p != std::string_view::npos; p = s.find("pwd", p + 1)) {
    const std::size_t q = p + 3;
    const bool ends = q == s.size() || !IsNameByte(s[q]) || v.loose_cut(q);
    const bool joined = p > 0 && (IsNameByte(s[p - 1]) || s[p - 1] == '/');
    if (ends && joined) return true;
  }
  return false;
}

bool NoRuleWord(const Views& v, int max_quoting) {
  if (v.refuse || v.quoting > max_quoting) return false;
  const std::string_view loose = v.loose();
  auto seen = [&v](char c) { return v.seen(c); };
  if (v.brace_count > 0 && (seen(',') || Has(loose, "..") || v.brace_count > kMaxPlainBraces ||
                            v.bytes > kMaxBracedText))
    return false;
  if (HasNameEnd(v)) return false;
  if (HasPwdName(v)) return false;
  if (Has(loose, "ifs")) return false;
  // URL user information and query values.
  if (seen('@') && Has(loose, "://")) return false;
  if ((seen('?') || seen('#')) && seen('=')) return false;
  // user:password after a user option.
  if (seen(':') && (HasOption(v, "-u") || HasOption(v, "/u") || Has(loose, "user"))) return false;
  // Short options that carry a credential only after certain programs.
  if (seen('-')) {
    if (Has(loose, "-p") &&
        (Has(loose, "mysql") || Has(loose, "mariadb") || Has(loose, "sshpass") || Has(loose, "login")))
      return false;
    if (Has(loose, "-a") &&
        (Has(loose, "redis-cli") || Has(loose, "valkey-cli") || Has(loose, "keydb-cli") || Has(loose, "http")))
      return false;
    if (Has(loose, "-b") && Has(loose, "curl")) return false;
  }
  return true;
}

// Whether the tokenizer leaves no word unterminated and no backquote or
// parenthesis open in line, for lines without the refused constructs (so no
// ANSI-C quoting, comments or here-documents to follow).
bool ClosedAtTop(std::string_view line) {
  const std::size_t n = line.size();
  bool backquote = false;
  long parens = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = line[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\'') {
      const std::size_t e = line.find('\'', i + 1);
      if (e == std::string_view::npos) return false;
      i = e + 1;
      continue;
    }
    if (c == '"') {
      std::size_t k = i + 1;
      bool closed = false;
      while (k < n) {
        const char d = line[k];
        if (d == '"') {
          closed = true;
          ++k;
          break;
        }
        if (d == '\\' && k + 1 < n) {
          k += 2;
          continue;
        }
        if (d == '$' && k + 1 < n && line[k + 1] == '(') {
          const long e = SkipSubst(line, k + 2);
          if (e < 0) return false;
          k = static_cast<std::size_t>(e);
          continue;
        }
        if (d == '`') {
          const std::size_t e = line.find('`', k + 1);
          if (e == std::string_view::npos) return false;
          k = e + 1;
          continue;
        }
        ++k;
      }
      if (!closed) return false;
      i = k;
      continue;
    }
    if (c == '`') backquote = !backquote;
    if (c == '(') ++parens;
    if (c == ')' && parens > 0) --parens;
    ++i;
  }
  return !backquote && parens == 0;
}

}  // namespace

bool QuietLine(std::string_view text, int depth) {
  if (g_every_pass.load(std::memory_order_relaxed)) return false;
  Views v(text.size());
  v.Add(text);
  if (!NoRuleWord(v, MaxQuoting(depth))) return false;
  return depth > 0 || ClosedAtTop(text);
}

bool QuietArgv(const std::vector<std::string>& args) {
  if (g_every_pass.load(std::memory_order_relaxed)) return false;
  std::size_t n = 0;
  for (const std::string& a : args) n += a.size() + 1;
  Views v(n);
  for (const std::string& a : args) {
    v.Add(a);
    // Rules look across arguments (a program in one, its option in the
    // next), never at words joined from two.
    v.Separate();
  }
  // Each argument is masked as a line at depth 1.
  return NoRuleWord(v, MaxQuoting(1));
}

void SetEveryPassForTest(bool on) { g_every_pass.store(on, std::memory_order_relaxed); }

}  // namespace tovra::argvmask
