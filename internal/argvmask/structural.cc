#include "internal/argvmask/structural.h"

#include <algorithm>
#include <array>

#include "internal/argvmask/markers.h"
#include "internal/argvmask/shapes.h"

namespace tovra::argvmask {
namespace {

constexpr std::array<std::string_view, 7> kCredFlagNames = {"pass",   "pwd",     "oauth2-bearer", "bearer",
                                                            "cookie", "passin",  "passout"};
constexpr std::array<std::string_view, 12> kCredFlagWords = {
    "password",      "passwd",     "passphrase", "token",    "secret",   "api-key",
    "apikey",        "client-secret", "secret-key", "access-key", "auth-key", "private-token"};
constexpr std::array<std::string_view, 12> kMySQL = {
    "mysql",     "mysqldump", "mysqladmin", "mysqlimport", "mysqlshow",    "mysqlcheck",
    "mysqlbinlog", "mysqlsh", "mysqlslap",  "mariadb",     "mariadb-dump", "mariadb-admin"};

struct ProgramRow {
  std::string_view prog;
  ProgramRule rule;
};
constexpr std::array<ProgramRow, 14> kProgramRules = {{
    {"sshpass", {'p', false, false}},
    {"redis-cli", {'a', false, false}},
    {"valkey-cli", {'a', false, false}},
    {"keydb-cli", {'a', false, false}},
    {"http", {'a', true, false}},
    {"https", {'a', true, false}},
    {"httpie", {'a', true, false}},
    {"docker", {'p', false, true}},
    {"podman", {'p', false, true}},
    {"nerdctl", {'p', false, true}},
    {"buildah", {'p', false, true}},
    {"helm", {'p', false, true}},
    {"oras", {'p', false, true}},
    {"curl", {'b', false, false}},
}};

struct Word {
  std::size_t elem = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
  std::string repl;
  bool nl = false;
  bool consumed = false;
  bool gone = false;
  bool first = false;  // first word of its argument
};

struct FlagSplit {
  std::string_view name;
  char sep = '=';
  bool has_value = false;
  std::string_view value;
};

FlagSplit SplitFlag(std::string_view core) {
  FlagSplit f;
  std::size_t e = core.find('=');
  if (e == std::string_view::npos) e = core.size();
  std::size_t j = core.find(':');
  if (j != std::string_view::npos && j > 0 && j < e && IsCredFlag(NormFlag(core.substr(0, j)))) {
    f.name = core.substr(0, j);
    f.sep = ':';
    f.has_value = true;
    f.value = core.substr(j + 1);
    return f;
  }
  f.name = core.substr(0, e);
  f.has_value = e < core.size();
  if (f.has_value) f.value = core.substr(e + 1);
  return f;
}

bool IsUserFlag(std::string_view nf) { return nf == "u" || nf == "user" || nf == "proxy-user"; }

bool HasBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (SpaceLenAt(s, i) > 0) return true;
  return false;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// A word of a text that no flag can take as its value: a shell operator or
// a redirection ("2>" included) ends the flag's command or opens a file. A
// structural marker, though it begins with '<', is a value.
bool EndsCommand(std::string_view text) {
  if (text.empty() || text.starts_with(kTokPrefix)) return false;
  std::size_t d = 0;
  while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
  if (d > 0) return d < text.size() && (text[d] == '<' || text[d] == '>');
  return std::string_view(";&|<>()").find(text[0]) != std::string_view::npos;
}

class Pass {
 public:
  Pass(const std::vector<std::string>& args, bool vector_mode) : args_(args), vector_(vector_mode) {
    Split();
  }

  StructuralResult Run() {
    for (std::size_t i = 0; i < words_.size(); ++i) Visit(i);
    StructuralResult r;
    r.count = count_;
    if (count_ == 0) {
      r.args = args_;
      return r;
    }
    r.args.reserve(args_.size());
    std::size_t wi = 0;
    for (std::size_t e = 0; e < args_.size(); ++e) {
      const std::string& in = args_[e];
      std::string out;
      std::size_t at = 0;
      for (; wi < words_.size() && words_[wi].elem == e; ++wi) {
        const Word& w = words_[wi];
        if (w.gone || w.repl.empty()) continue;
        out.append(in, at, w.start - at);
        out += w.repl;
        at = w.end;
      }
      out.append(in, at, std::string::npos);
      r.args.push_back(std::move(out));
    }
    return r;
  }

 private:
  void Split() {
    for (std::size_t e = 0; e < args_.size(); ++e) {
      std::string_view a = args_[e];
      std::size_t i = 0;
      bool nl = false;
      bool first = true;
      last_of_elem_.push_back(std::string::npos);
      while (i < a.size()) {
        std::size_t n = SpaceLenAt(a, i);
        if (n > 0) {
          if (a[i] == '\n' || a[i] == '\r') nl = true;
          i += n;
          continue;
        }
        std::size_t s = i;
        while (i < a.size() && SpaceLenAt(a, i) == 0) {
          std::size_t len = 0;
          DecodeAt(a, i, &len);
          i += len;
        }
        Word w;
        w.elem = e;
        w.start = s;
        w.end = i;
        w.text = std::string(a.substr(s, i - s));
        w.nl = nl;
        w.first = first;
        first = false;
        nl = false;
        last_of_elem_[e] = words_.size();
        words_.push_back(std::move(w));
      }
    }
  }

  std::string_view Current(const Word& w) const {
    return (!w.repl.empty() && !w.consumed) ? std::string_view(w.repl) : std::string_view(w.text);
  }

  std::size_t Next(std::size_t i) const {
    for (std::size_t j = i + 1; j < words_.size(); ++j)
      if (!words_[j].gone) return j;
    return std::string::npos;
  }

  // The word that can be the value of the flag word i (close: the run after
  // its core): the next word, unless the flag's command has ended first, at
  // a ';' or ')' right after the flag, or in the same argument at a line
  // break, a shell operator or a redirection.
  std::size_t ValueAfter(std::size_t i, std::string_view close) const {
    if (close.find_first_of(";)") != std::string_view::npos) return std::string::npos;
    std::size_t j = Next(i);
    if (j == std::string::npos) return j;
    const Word& n = words_[j];
    if (n.elem == words_[i].elem && (n.nl || EndsCommand(n.text))) return std::string::npos;
    return j;
  }

  // The argument span of the first word of a multi-word argument in vector
  // mode.
  bool Span(std::size_t i, std::string* span, std::size_t* end) const {
    const Word& w = words_[i];
    if (!vector_ || !w.first) return false;
    std::size_t last = last_of_elem_[w.elem];
    if (last == i) return false;
    *end = words_[last].end;
    *span = args_[w.elem].substr(w.start, *end - w.start);
    return true;
  }

  void Context(std::string_view core) {
    std::string prog = ProgName(core);
    if (IsMySQLBinary(prog)) mysql_ = true;
    if (core == "machine" || core == ".netrc" || core.ends_with("/.netrc") || core.ends_with("_netrc"))
      netrc_ = true;
    if (auto r = CtxBinary(prog)) {
      rule_ = r;
      login_ = false;
    } else if (rule_ && core == "login") {
      login_ = true;
    }
  }

  void Swallow(std::size_t i, std::size_t end) {
    Word& w = words_[i];
    w.end = end;
    for (std::size_t j = i + 1; j < words_.size() && words_[j].elem == w.elem; ++j) {
      words_[j].gone = true;
      words_[j].repl.clear();
      QuoteSplit q = SplitQuotes(words_[j].text);
      if (!q.core.empty()) Context(q.core);
    }
  }

  // Writes a replacement unless the word is consumed.
  void Set(Word& w, std::string repl) {
    if (w.consumed) return;
    w.repl = std::move(repl);
    ++count_;
  }

  void ValueMask(std::size_t j, std::string_view rule) {
    if (j == std::string::npos) return;
    Word& w = words_[j];
    if (w.gone) return;
    std::string span;
    std::size_t end = 0;
    if (!w.consumed && w.repl.empty() && Span(j, &span, &end)) {
      QuoteSplit q = SplitQuotes(span);
      w.repl = std::string(q.open) + Tok(rule) + std::string(q.close);
      w.consumed = true;
      w.text = span;
      ++count_;
      Swallow(j, end);
      return;
    }
    QuoteSplit q = SplitQuotes(w.text);
    if (!IsTok(q.core) || !w.repl.empty()) {
      w.repl = std::string(q.open) + Tok(rule) + std::string(q.close);
      if (!w.consumed) ++count_;
    }
    w.consumed = true;
  }

  void UserPassMask(std::size_t j) {
    if (j == std::string::npos) return;
    Word& w = words_[j];
    if (w.gone || w.consumed) return;
    std::string span;
    std::size_t end = 0;
    bool spanned = w.repl.empty() && Span(j, &span, &end);
    std::string text = spanned ? span : w.text;
    QuoteSplit q = SplitQuotes(text);
    auto [m, ok] = MaskUserPass(q.core);
    if (!ok) return;
    w.repl = std::string(q.open) + m + std::string(q.close);
    ++count_;
    if (spanned) {
      w.text = span;
      Swallow(j, end);
    }
  }

  std::string_view CoreOf(std::size_t j) const { return SplitQuotes(Current(words_[j])).core; }

  void Visit(std::size_t i) {
    if (words_[i].gone) return;
    std::string cur(Current(words_[i]));
    QuoteSplit q = SplitQuotes(cur);
    std::string open(q.open), close(q.close);
    std::string core(q.core);
    if (core.empty()) return;
    Context(core);
    Word& w = words_[i];

    if (!w.consumed && w.repl.empty()) {
      std::string span;
      std::size_t end = 0;
      if (Span(i, &span, &end)) {
        QuoteSplit sq = SplitQuotes(span);
        if (auto av = AttachedValueOf(sq.core, mysql_, rule_, login_)) {
          w.repl = std::string(sq.open) + av->prefix + Tok(av->rule) + std::string(sq.close);
          w.text = span;
          ++count_;
          Swallow(i, end);
          return;
        }
      }
    }

    if (!w.consumed && (core.find("://") != std::string::npos || core.find('?') != std::string::npos)) {
      auto [m, c] = MaskURLs(core);
      if (c > 0) {
        w.repl = open + m + close;
        count_ += c;
        core = m;
      }
    }

    if (core[0] == '-' || IsWinSwitch(core)) {
      if (FlagRules(i, open, core, close)) return;
    }
    ValueRules(i, open, core, close);
  }

  // True when a flag rule matched.
  bool FlagRules(std::size_t i, const std::string& open, const std::string& core, const std::string& close) {
    Word& w = words_[i];
    FlagSplit f = SplitFlag(core);
    std::string nf = NormFlag(f.name);
    std::size_t next = ValueAfter(i, close);
    if (IsCredFlag(nf)) {
      if (f.has_value) {
        if (!f.value.empty() && !IsTok(f.value))
          Set(w, open + std::string(f.name) + f.sep + Tok("flag") + close);
      } else if (next != std::string::npos && !CoreOf(next).starts_with("--")) {
        ValueMask(next, "flag");
      }
      return true;
    }
    if (IsUserFlag(nf)) {
      if (f.has_value) {
        auto [m, ok] = MaskUserPass(f.value);
        if (ok) Set(w, open + std::string(f.name) + "=" + m + close);
      } else if (next != std::string::npos && !words_[next].consumed) {
        UserPassMask(next);
      }
      return true;
    }
    if (core.starts_with("-u") && !core.starts_with("--") && core.size() > 2) {
      auto [m, ok] = MaskUserPass(std::string_view(core).substr(2));
      if (ok) Set(w, open + "-u" + m + close);
      return true;
    }
    if (mysql_ && core.starts_with("-p") && !core.starts_with("--") && core.size() > 2 &&
        !IsTok(std::string_view(core).substr(2))) {
      Set(w, open + "-p" + Tok("mysql-p") + close);
      return true;
    }
    if (rule_ && (!rule_->need_login || login_) && core.size() >= 2 && core[0] == '-' && core[1] == rule_->flag) {
      std::string_view rest = std::string_view(core).substr(2);
      if (core.size() > 2) {
        if (rule_->userpass) {
          auto [m, ok] = MaskUserPass(rest);
          if (ok) Set(w, open + core.substr(0, 2) + m + close);
        } else if (!IsTok(rest)) {
          Set(w, open + core.substr(0, 2) + Tok("flag") + close);
        }
      } else if (next != std::string::npos) {
        if (rule_->userpass) {
          if (!words_[next].consumed) UserPassMask(next);
        } else if (!CoreOf(next).starts_with("--")) {
          ValueMask(next, "flag");
        }
      }
      return true;
    }
    return false;
  }

  void HeaderWalk(std::size_t i) {
    const std::size_t elem = words_[i].elem;
    bool masked = false;
    for (std::size_t j = i + 1; j < words_.size(); ++j) {
      Word& w = words_[j];
      if (w.gone) continue;
      if (w.elem != elem && masked) break;
      if (w.elem == elem && w.nl) break;
      QuoteSplit q = SplitQuotes(Current(w));
      if (HeaderAt(q.core) >= 0) break;
      if (!masked && IsAuthScheme(Lower(q.core))) continue;
      std::string close(q.close);
      ValueMask(j, "header");
      masked = true;
      if (close.find_first_of("'\"") != std::string::npos) break;
    }
  }

  void ValueRules(std::size_t i, const std::string& open, const std::string& core, const std::string& close) {
    Word& w = words_[i];
    long hw = HeaderAt(core);
    if (hw < 0 && !w.repl.empty() && w.repl != w.text) {
      QuoteSplit own = SplitQuotes(w.text);
      long ow = HeaderAt(own.core);
      if (ow >= 0) {
        QuoteSplit v = SplitQuotes(own.core.substr(ow + 1));
        if (v.core.empty() || IsAuthScheme(Lower(v.core))) {
          HeaderWalk(i);
          return;
        }
      }
    }
    if (hw >= 0) {
      QuoteSplit v = SplitQuotes(std::string_view(core).substr(hw + 1));
      if (IsTok(v.core)) return;
      if (!v.core.empty() && !IsAuthScheme(Lower(v.core))) {
        Set(w, open + core.substr(0, hw + 1) + std::string(v.open) + Tok("header") + std::string(v.close) + close);
        return;
      }
      HeaderWalk(i);
      return;
    }
    std::size_t x = core.find('=');
    if (x != std::string::npos && x > 0) {
      std::string_view name = std::string_view(core).substr(0, x);
      std::string_view val = std::string_view(core).substr(x + 1);
      if (IsEnvName(name) && IsSensitiveKey(name) && !val.empty() && !IsTok(val)) {
        Set(w, open + std::string(name) + "=" + Tok("env") + close);
        return;
      }
    }
    if (!w.consumed && core.find("://") == std::string::npos) {
      long y = PrefixedKVAt(core);
      if (y >= 0) {
        if (!IsTok(std::string_view(core).substr(y + 1))) Set(w, open + core.substr(0, y + 1) + Tok("kv") + close);
        return;
      }
    }
    if (!w.consumed) {
      auto [m, ok] = MaskKVColon(core);
      if (ok) {
        Set(w, open + m + close);
        return;
      }
    }
    std::size_t next = Next(i);
    if (next == std::string::npos) return;
    const Word& nw = words_[next];
    bool next_here = nw.elem == w.elem && !nw.nl;
    if (!core.ends_with(":")) {
      std::string k(TrimQuotes(core));
      std::replace(k.begin(), k.end(), '-', '_');
      if (!IsEnvName(k) || !IsSensitiveKey(k) || !next_here) return;
      std::string_view nc = CoreOf(next);
      if (nc == ":" || (nc == "=" && w.nl)) {
        std::size_t after = Next(next);
        if (after != std::string::npos && words_[after].elem == w.elem && !words_[after].nl) ValueMask(after, "kv");
      } else if ((nw.text.starts_with(":") || (w.nl && nw.text.starts_with("="))) && nc.size() > 1) {
        ValueMask(next, "kv");
      } else if (netrc_ && Lower(k) == "password") {
        ValueMask(next, "kv");
      }
      return;
    }
    std::string k(TrimQuotes(std::string_view(core).substr(0, core.size() - 1)));
    std::replace(k.begin(), k.end(), '-', '_');
    if (IsEnvName(k) && IsSensitiveKey(k) && next_here) ValueMask(next, "kv");
  }

  const std::vector<std::string>& args_;
  bool vector_;
  std::vector<Word> words_;
  std::vector<std::size_t> last_of_elem_;
  int count_ = 0;
  bool mysql_ = false;
  bool netrc_ = false;
  std::optional<ProgramRule> rule_;
  bool login_ = false;
};

}  // namespace

bool IsCredFlag(std::string_view nf) {
  if (std::find(kCredFlagNames.begin(), kCredFlagNames.end(), nf) != kCredFlagNames.end()) return true;
  for (std::string_view w : kCredFlagWords) {
    if (nf == w) return true;
    if (nf.size() > w.size() && nf.ends_with(w) && nf[nf.size() - w.size() - 1] == '-') return true;
  }
  return false;
}

bool IsMySQLBinary(std::string_view prog) {
  return std::find(kMySQL.begin(), kMySQL.end(), prog) != kMySQL.end();
}

std::optional<ProgramRule> CtxBinary(std::string_view prog) {
  for (const ProgramRow& r : kProgramRules)
    if (r.prog == prog) return r.rule;
  return std::nullopt;
}

std::optional<AttachedValue> AttachedValueOf(std::string_view s, bool mysql, const std::optional<ProgramRule>& rule,
                                             bool login_seen) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '-' || IsWinSwitch(s)) {
    FlagSplit f = SplitFlag(s);
    std::string nf = NormFlag(f.name);
    if (IsCredFlag(nf)) {
      if (f.has_value && !f.value.empty() && !IsTok(f.value))
        return AttachedValue{std::string(f.name) + f.sep, "flag"};
      return std::nullopt;
    }
    if (IsUserFlag(nf)) {
      if (!f.has_value) return std::nullopt;
      long k = UserPassColon(f.value);
      if (k < 0 || IsTok(f.value.substr(k + 1))) return std::nullopt;
      return AttachedValue{std::string(f.name) + "=" + std::string(f.value.substr(0, k + 1)), "userpass"};
    }
    if (s.starts_with("-u") && !s.starts_with("--") && s.size() > 2) {
      std::string_view rest = s.substr(2);
      long k = UserPassColon(rest);
      if (k < 0 || SpaceLenAt(s, 2) > 0 || IsTok(rest.substr(k + 1))) return std::nullopt;
      return AttachedValue{std::string(s.substr(0, 2 + k + 1)), "userpass"};
    }
    if (mysql && s.starts_with("-p") && !s.starts_with("--") && s.size() > 2 && !IsTok(s.substr(2)))
      return AttachedValue{"-p", "mysql-p"};
    if (rule && (!rule->need_login || login_seen) && s.size() >= 3 && s[0] == '-' && s[1] == rule->flag) {
      std::string_view rest = s.substr(2);
      if (rule->userpass) {
        long k = UserPassColon(rest);
        if (k < 0 || IsTok(rest.substr(k + 1))) return std::nullopt;
        return AttachedValue{std::string(s.substr(0, 2 + k + 1)), "userpass"};
      }
      if (!IsTok(rest)) return AttachedValue{std::string(s.substr(0, 2)), "flag"};
    }
  }
  std::size_t x = s.find('=');
  if (x != std::string_view::npos && x >= 1) {
    std::string_view name = s.substr(0, x);
    std::string_view val = s.substr(x + 1);
    if (IsEnvName(name) && IsSensitiveKey(name) && !val.empty() && !IsTok(val))
      return AttachedValue{std::string(s.substr(0, x + 1)), "env"};
  }
  if (s.find("://") == std::string_view::npos) {
    long y = PrefixedKVAt(s);
    if (y >= 0 && !HasBlank(s.substr(0, y)) && !IsTok(s.substr(y + 1)))
      return AttachedValue{std::string(s.substr(0, y + 1)), "kv"};
  }
  long w = HeaderAt(s);
  if (w >= 0 && !HasBlank(s.substr(0, w))) {
    QuoteSplit v = SplitQuotes(s.substr(w + 1));
    if (!v.core.empty() && SpaceLenAt(v.core, 0) == 0 && !IsTok(v.core)) {
      std::size_t e = 0;
      while (e < v.core.size() && SpaceLenAt(v.core, e) == 0) ++e;
      std::string first = Lower(v.core.substr(0, e));
      if (!first.empty() && !IsAuthScheme(first))
        return AttachedValue{std::string(s.substr(0, w + 1)) + std::string(v.open), "header"};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> StructuralNames() {
  std::vector<std::string_view> out;
  for (auto t : kCredFlagNames) out.push_back(t);
  for (auto t : kCredFlagWords) out.push_back(t);
  for (auto t : kMySQL) out.push_back(t);
  for (const ProgramRow& r : kProgramRules) out.push_back(r.prog);
  return out;
}

StructuralResult Structural(const std::vector<std::string>& args, bool vector_mode) {
  return Pass(args, vector_mode).Run();
}

}  // namespace tovra::argvmask
