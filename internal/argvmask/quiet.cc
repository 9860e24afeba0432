#include "internal/argvmask/quiet.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>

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

// Two views of a text: loose is lower case with quotes, backslashes and '$'
// removed; dense is loose without '-' and '_'. cut marks a position where
// quoting bytes were removed just before (a decoded word may hold one there,
// or end or begin there).
struct Views {
  std::string loose, dense;
  std::string loose_cut, dense_cut;  // one byte per byte of loose, dense: 1 cut
  int quoting = 0;       // the most quoting bytes of one text added
  bool refuse = false;   // a construct the proof does not cover
  int brace_count = 0;
  std::array<bool, 256> seen{};  // bytes of loose
  std::size_t bytes = 0;
};

void AddTo(Views& v, std::string_view text) {
  const std::size_t l0 = v.loose.size(), d0 = v.dense.size();
  v.loose.resize(l0 + text.size());
  v.loose_cut.resize(l0 + text.size());
  v.dense.resize(d0 + text.size());
  v.dense_cut.resize(d0 + text.size());
  char* loose = v.loose.data() + l0;
  char* loose_cut = v.loose_cut.data() + l0;
  char* dense = v.dense.data() + d0;
  char* dense_cut = v.dense_cut.data() + d0;
  std::size_t l = 0, d = 0;
  char cut = 0;
  int quoting = 0;
  v.bytes += text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\'':
      case '"':
      case '`':
        ++quoting;
        cut = 1;
        continue;
      case '\\':
        ++quoting;
        cut = 1;
        // A backslash-newline joins the lines around it.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        continue;
      case '$':
        if (i + 1 < text.size() && text[i + 1] == '\'') v.refuse = true;
        cut = 1;
        continue;
      case '#':
      case '<':
        v.refuse = true;
        continue;
      case '{':
        ++v.brace_count;
        break;
      default:
        break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    v.seen[static_cast<unsigned char>(c)] = true;
    loose[l] = c;
    loose_cut[l++] = cut;
    if (c != '-' && c != '_') {
      dense[d] = c;
      dense_cut[d++] = cut;
    }
    cut = 0;
  }
  v.loose.resize(l0 + l);
  v.loose_cut.resize(l0 + l);
  v.dense.resize(d0 + d);
  v.dense_cut.resize(d0 + d);
  v.quoting = std::max(v.quoting, quoting);
}

// Ends the current item of views so that words of two texts never join.
void Separate(Views& v) {
  v.loose.push_back('\n');
  v.loose_cut.push_back(0);
  v.dense.push_back('\n');
  v.dense_cut.push_back(0);
}

bool Has(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsNameByte(char c) { return IsAlnum(c) || c == '-' || c == '_'; }

// word where an option can begin in loose: at the start, after a byte that
// is not a letter or digit (a blank, an opening quote run, another dash), or
// where quoting bytes were removed (none of them is a letter or digit).
bool HasOption(const Views& v, std::string_view word) {
  const std::string_view s = v.loose;
  for (std::size_t p = s.find(word); p != std::string_view::npos; p = s.find(word, p + 1))
    if (p == 0 || !IsAlnum(s[p - 1]) || v.loose_cut[p]) return true;
  return false;
}

// Whether a word of kNameEnds ends a name in dense: followed by the end, a
// byte that is not a letter or digit, or removed quoting.
bool HasNameEnd(const Views& v) {
  const std::string_view s = v.dense;
  for (std::size_t q = 1; q <= s.size(); ++q) {
    const char last = s[q - 1];
    if (last < 'a' || last > 'z') continue;
    if (q < s.size() && IsAlnum(s[q]) && !v.dense_cut[q]) continue;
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
  const std::string_view s = v.loose;
  for (std::size_t p = s.find("pwd"); p != std::string_view::npos; p = s.find("pwd", p + 1)) {
    const std::size_t q = p + 3;
    const bool ends = q == s.size() || !IsNameByte(s[q]) || v.loose_cut[q];
    const bool joined = p > 0 && (IsNameByte(s[p - 1]) || s[p - 1] == '/');
    if (ends && joined) return true;
  }
  return false;
}

bool NoRuleWord(const Views& v, int max_quoting) {
  if (v.refuse || v.quoting > max_quoting) return false;
  const std::string_view loose = v.loose;
  auto seen = [&v](char c) { return v.seen[static_cast<unsigned char>(c)]; };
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

void Reserve(Views& v, std::size_t n) {
  v.loose.reserve(n);
  v.loose_cut.reserve(n);
  v.dense.reserve(n);
  v.dense_cut.reserve(n);
}

}  // namespace

bool QuietLine(std::string_view text, int depth) {
  if (g_every_pass.load(std::memory_order_relaxed)) return false;
  Views v;
  Reserve(v, text.size());
  AddTo(v, text);
  if (!NoRuleWord(v, MaxQuoting(depth))) return false;
  return depth > 0 || ClosedAtTop(text);
}

bool QuietArgv(const std::vector<std::string>& args) {
  if (g_every_pass.load(std::memory_order_relaxed)) return false;
  Views v;
  std::size_t n = 0;
  for (const std::string& a : args) n += a.size() + 1;
  Reserve(v, n);
  for (const std::string& a : args) {
    AddTo(v, a);
    // Rules look across arguments (a program in one, its option in the
    // next), never at words joined from two.
    Separate(v);
  }
  // Each argument is masked as a line at depth 1.
  return NoRuleWord(v, MaxQuoting(1));
}

void SetEveryPassForTest(bool on) { g_every_pass.store(on, std::memory_order_relaxed); }

}  // namespace tovra::argvmask
