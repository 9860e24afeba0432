#include "internal/axrmap/shell_map.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>

#include "internal/axrmap/call_dirs.h"
#include "internal/axrmap/canon.h"
#include "internal/axrmap/sensitivity.h"
#include "internal/axrmap/toolmap.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/space.h"

namespace tovra::axrmap {
namespace {

using Words = std::vector<std::string>;
// The tokens of a line are views: of the line itself for a word without
// quotes or escapes (nearly all), of an arena of unquoted words otherwise.
using Tokens = std::vector<std::string_view>;
// Words read in place (a segment, its tail) without copying them.
using View = std::span<const std::string_view>;
using Flags = std::vector<std::string>;

constexpr Sentinel kErrDQuote{"axrmap: unbalanced double quote"};
constexpr Sentinel kErrSQuote{"axrmap: unbalanced single quote"};
constexpr Sentinel kErrEscape{"axrmap: dangling escape"};

template <std::size_t N>
bool InList(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

constexpr std::string_view kLeadKeywords[] = {"do", "then", "else", "elif", "if", "while", "until", "!", "time", "{", "("};
constexpr std::string_view kCloseKeywords[] = {"done", "fi", "esac", "}", ")", ";;", "for", "case", "select", "in"};
constexpr std::string_view kPrivilegeWrappers[] = {"sudo", "doas"};
constexpr std::string_view kShellPrograms[] = {"sh", "bash", "zsh", "dash", "ksh", "ash"};
constexpr std::string_view kPipeShells[] = {"sh", "bash", "zsh"};
constexpr std::string_view kFetchPrograms[] = {"curl", "wget"};
constexpr std::string_view kReaderPrograms[] = {"cat", "head", "tail", "less", "more"};
constexpr std::string_view kGitWriteVerbs[] = {"commit", "push",  "add",         "merge", "rebase",
                                               "tag",    "apply", "cherry-pick", "stash", "reset"};
constexpr std::string_view kFetchValueOptions[] = {
    "-X", "--request", "-d", "--data", "--data-raw", "--data-binary", "--data-urlencode", "-H", "--header", "-o",
    "--output", "-u", "--user", "-A", "--user-agent", "-e", "--referer", "-b", "--cookie", "-c", "--cookie-jar", "-m",
    "--max-time", "--connect-timeout", "--retry", "-x", "--proxy", "-T", "--upload-file", "-O", "--output-document",
    "-P", "--directory-prefix", "-t", "--tries", "-n"};
constexpr std::string_view kFileOperandOptions[] = {
    "-T", "--upload-file", "--post-file", "-K", "--config", "-b", "--cookie", "--load-cookies", "--key", "--cert",
    "-E", "--cacert", "--capath", "--netrc-file", "--input-file", "--body-file", "--ca-certificate", "--private-key"};
constexpr std::string_view kCurlDataOptions[] = {"-d", "--data", "--data-ascii", "--data-binary", "--data-urlencode",
                                                 "-F", "--form"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool IsOpChar(char c) { return c == '&' || c == ';' || c == '|'; }

// The bytes that end a word or start a quote or escape inside one, looked
// up once a byte (the tokeniser runs over every byte of a line).
constexpr std::array<bool, 256> kWordStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\v\f\r\n&;|\"'\\")) t[c] = true;
  return t;
}();
bool IsWordStop(char c) { return kWordStop[static_cast<unsigned char>(c)]; }

bool IsSeparator(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return IsOpChar(c); });
}

struct Heredoc {
  std::string_view delim;
  bool strip = false;
};

struct HeredocOp {
  bool is_op = false;
  bool next_is_delim = false;
  Heredoc doc;
};

HeredocOp HeredocDelim(std::string_view w) {
  HeredocOp out;
  if (!w.starts_with("<<") || w.starts_with("<<<")) return out;
  out.is_op = true;
  std::string_view rest = w.substr(2);
  if (rest.starts_with("-")) {
    out.doc.strip = true;
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    out.next_is_delim = true;
  } else {
    out.doc.delim = rest;
  }
  return out;
}

// Fields of a line split at any Unicode white space, as views of the line.
void AppendFields(std::string_view line, Tokens& out) {
  std::size_t i = 0;
  std::size_t from = 0;
  bool in = false;
  while (i < line.size()) {
    // Decode one rune to test for white space.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    std::size_t len = 1;
    char32_t r = c;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < line.size()) {
      len = 2;
      r = ((c & 0x1F) << 6) | (line[i + 1] & 0x3F);
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < line.size()) {
      len = 3;
      r = ((c & 0x0F) << 12) | ((line[i + 1] & 0x3F) << 6) | (line[i + 2] & 0x3F);
    } else if (c >= 0xF0 && i + 3 < line.size()) {
      len = 4;
      r = 0;
    }
    if (textfmt::IsSpaceRune(r)) {
      if (in) out.push_back(line.substr(from, i - from));
      in = false;
    } else {
      if (!in) from = i;
      in = true;
    }
    i += len;
  }
  if (in) out.push_back(line.substr(from));
}

// Lower case as the shell analyser folds programs; ASCII words (nearly all)
// skip the Unicode tables.
std::string LowerWord(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return textfmt::LowerUnicode(s);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Lead(std::string_view w) {
  std::string_view s = w;
  if (s.empty()) return ".";
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "/";
  const std::size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  return LowerWord(s);
}

std::string LeadOf(View w) { return w.empty() ? std::string() : Lead(w[0]); }

// A keyword table with the first bytes (in either case) of its words, so
// that most words are refused by one look-up.
struct Keywords {
  std::span<const std::string_view> words;
  std::array<bool, 256> first{};
};

template <std::size_t N>
constexpr Keywords MakeKeywords(const std::string_view (&table)[N]) {
  Keywords k{table};
  for (std::string_view t : table) {
    const unsigned char c = static_cast<unsigned char>(t[0]);
    k.first[c] = true;
    if (c >= 'a' && c <= 'z') k.first[c - 'a' + 'A'] = true;
  }
  return k;
}

constexpr Keywords kLead = MakeKeywords(kLeadKeywords);
constexpr Keywords kClose = MakeKeywords(kCloseKeywords);

// Checked on every word a segment leads with, so an ASCII word is compared
// in place; any other goes through the Unicode lower case as LowerWord does.
bool IsShellWord(std::string_view w, const Keywords& table) {
  bool ascii = true;
  for (unsigned char c : w) {
    if (c == '/') return false;
    ascii = ascii && c < 0x80;
  }
  if (!ascii) {
    return std::find(table.words.begin(), table.words.end(), LowerWord(w)) != table.words.end();
  }
  if (w.empty() || !table.first[static_cast<unsigned char>(w[0])]) return false;
  for (std::string_view t : table.words) {
    if (t.size() == w.size() && textfmt::EqualFoldASCII(w, t)) return true;
  }
  return false;
}

std::string Join(View w, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < w.size(); ++i) {
    if (i > from) s += ' ';
    s += w[i];
  }
  return s;
}

// A wrapper's inner command is always a tail of the segment, so the walks
// below hand back views of it instead of copies.
View Tail(View w, std::size_t from) { return from >= w.size() ? View{} : w.subspan(from); }

// The option walk of the wrappers: the index where it stops, or nullopt.
std::size_t OptionWalk(View w, std::initializer_list<std::string_view> value_opts, bool* dashdash) {
  std::size_t i = 0;
  *dashdash = false;
  while (i < w.size()) {
    const std::string_view x = w[i];
    if (x == "--") {
      *dashdash = true;
      return i + 1;
    }
    if (x.empty() || x[0] != '-' || x == "-") return i;
    if (std::find(value_opts.begin(), value_opts.end(), x) != value_opts.end()) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return std::min(i, w.size());
}

std::optional<View> SkipFlags(View w, std::initializer_list<std::string_view> value_opts) {
  bool dd = false;
  const std::size_t i = OptionWalk(w, value_opts, &dd);
  if (i >= w.size()) return std::nullopt;
  return Tail(w, i);
}

std::optional<View> CommandWrapper(View w) {
  for (const auto& x : w) {
    if (x == "-v" || x == "-V") return std::nullopt;
    if (x.empty() || x[0] != '-') break;
  }
  return SkipFlags(w, {});
}

std::optional<View> TimeoutWrapper(View w) {
  bool dd = false;
  const std::size_t i = OptionWalk(w, {"-s", "--signal", "-k", "--kill-after"}, &dd);
  if (i + 1 >= w.size()) return std::nullopt;
  return Tail(w, i + 1);
}

bool IsAssignment(std::string_view w) {
  const std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = w[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

std::optional<View> EnvWrapper(View w) {
  bool dd = false;
  std::size_t i = OptionWalk(w, {"-u", "--unset"}, &dd);
  while (i < w.size() && IsAssignment(w[i])) ++i;
  if (i >= w.size()) return std::nullopt;
  return Tail(w, i);
}

std::optional<View> FunctionWrapper(View w) {
  if (w.size() < 2) return std::nullopt;
  return Tail(w, 1);
}

// nullopt: not a wrapper; an inner nullopt: the wrapper refused.
std::optional<std::optional<View>> ApplyWrapper(std::string_view lead, View rest) {
  if (lead == "exec") return SkipFlags(rest, {"-a"});
  if (lead == "nohup" || lead == "builtin" || lead == "setsid" || lead == "coproc") return SkipFlags(rest, {});
  if (lead == "nice") return SkipFlags(rest, {"-n"});
  if (lead == "ionice") return SkipFlags(rest, {"-c", "-n", "-p"});
  if (lead == "stdbuf") return SkipFlags(rest, {"-i", "-o", "-e"});
  if (lead == "command") return CommandWrapper(rest);
  if (lead == "timeout") return TimeoutWrapper(rest);
  if (lead == "env") return EnvWrapper(rest);
  if (lead == "function") return FunctionWrapper(rest);
  return std::nullopt;
}

// lead: LeadOf the answer, when there is one.
std::optional<View> EffectiveSegment(View w, std::string* lead = nullptr) {
  while (true) {
    std::size_t k = 0;
    while (k < w.size() && IsShellWord(w[k], kLead)) ++k;
    if (k > 0) w = Tail(w, k);
    if (w.empty()) return std::nullopt;
    if (IsShellWord(w[0], kClose)) return std::nullopt;
    const std::size_t before = w.size() + k;
    std::string l = Lead(w[0]);
    if (auto wr = ApplyWrapper(l, w.subspan(1))) {
      if (!*wr) return std::nullopt;
      w = **wr;
    }
    if (w.size() == before) {
      if (lead != nullptr) *lead = std::move(l);
      return w;
    }
  }
}

struct Script {
  std::string text;
  std::string kind;
};

std::optional<std::string> DashCScript(View w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string_view x = w[i];
    if (x == "--") return std::nullopt;
    if (x.empty() || x[0] != '-' || x == "-") return std::nullopt;
    if (x == "-c" || (!x.starts_with("--") && x.back() == 'c')) {
      if (i + 1 < w.size()) return std::string(w[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// l: LeadOf(w).
std::optional<Script> ScriptArgument(View w, std::string_view l) {
  if (InList(kShellPrograms, l)) {
    if (auto s = DashCScript(w.subspan(1))) return Script{*s, "shell-c"};
    return std::nullopt;
  }
  if (l == "eval" && w.size() > 1) return Script{Join(w, 1), "eval"};
  return std::nullopt;
}

bool IsDigits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> FirstPathArg(View w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string_view x = w[i];
    if (!x.empty() && x[0] == '-') {
      if (x.find('=') == std::string::npos && InList(kFetchValueOptions, x)) ++i;
      continue;
    }
    if (IsDigits(x)) continue;
    return x;
  }
  return std::nullopt;
}

Result<Mapped> Make(std::string_view cap, std::string_view sens, std::string_view root,
                    std::span<const std::string> shapes, const Flags& f, std::string command) {
  auto r = axr::New(cap, sens, root, shapes, "bash", f);
  if (!r) return std::unexpected(r.error());
  return Mapped{std::move(*r), Display{{}, std::move(command), {}}};
}

// The flags with one more, copied once into room for it.
Flags With(const Flags& flags, std::string_view extra) {
  Flags f;
  f.reserve(flags.size() + 1);
  f.assign(flags.begin(), flags.end());
  f.emplace_back(extra);
  return f;
}

Result<Mapped> MapSegment(View seg, std::span<const std::string> later, Dirs& dirs, const Flags& flags) {
  if (seg.empty()) return Make("proc:exec", "s1-project", "project-tree", {}, flags, std::string());
  const bool lead_keyword = IsShellWord(seg[0], kLead);
  if (lead_keyword) {
    std::size_t k = 1;
    while (k < seg.size() && IsShellWord(seg[k], kLead)) ++k;
    if (k < seg.size() && !IsShellWord(seg[k], kClose)) {
      return MapSegment(seg.subspan(k), later, dirs, With(flags, "shell-body"));
    }
  }
  if (lead_keyword || IsShellWord(seg[0], kClose)) {
    return Make("proc:exec", "s1-project", "project-tree", {}, With(flags, "shell-control"), Join(seg));
  }
  const std::string lead = Lead(seg[0]);
  const std::string_view l = lead;  // compared with many names, length first
  const View rest = seg.subspan(1);
  // No wrapper is named like a privilege one, so this may come first: the
  // inner command's record carries its own text, and the segment is joined
  // only for a record of its own.
  if (auto wr = ApplyWrapper(l, rest); wr && *wr) {
    return MapSegment(**wr, later, dirs, With(flags, "wrapped"));
  }
  std::string c = Join(seg);
  if (InList(kPrivilegeWrappers, l) && seg.size() > 1) {
    auto inner = MapSegment(rest, later, dirs, flags);
    if (!inner) return inner;
    Flags f = inner->record.Flags();
    f.emplace_back(l);
    auto r = axr::New(inner->record.Capability(), RaiseSens(inner->record.Sensitivity(), "s4-sensitive"),
                      inner->record.ResourceRoot(), inner->record.ResourceShape(), inner->record.Tool(), f);
    if (!r) return std::unexpected(r.error());
    return Mapped{std::move(*r), Display{inner->display.path, std::move(c), inner->display.url_host}};
  }
  if (InList(kFetchPrograms, l)) {
    Flags f = flags;
    for (const auto& x : later) {
      if (InList(kPipeShells, x)) {
        f.emplace_back("pipe-to-shell");
        break;
      }
    }
    const std::string url_shape = "url";
    auto m = Make("net:fetch", "s3-external", "domain-unpinned", std::span(&url_shape, 1), f, std::move(c));
    if (m) {
      if (auto arg = FirstPathArg(rest)) m->display.url_host = URLHost(*arg).value_or("");
    }
    return m;
  }
  if (InList(kReaderPrograms, l) || l == "rm") {
    if (auto arg = FirstPathArg(rest)) {
      auto m = FsRecord(l == "rm" ? "fs:delete" : "fs:read", *arg, dirs, "bash", flags);
      if (m) m->display.command = std::move(c);
      return m;
    }
  }
  if (l == "git") {
    std::string_view cap = "vcs:read";
    for (const auto& x : rest) {
      if (!x.empty() && x[0] == '-') continue;
      if (InList(kGitWriteVerbs, x)) cap = "vcs:write";
      break;
    }
    return Make(cap, "s1-project", "project-tree", {}, flags, std::move(c));
  }
  auto [shape, fell_back] = SafeToken("cmd-" + lead, "");
  if (fell_back) return Make("proc:exec", "s1-project", "project-tree", {}, With(flags, "shape-dropped"), std::move(c));
  return Make("proc:exec", "s1-project", "project-tree", std::span(&shape, 1), flags, std::move(c));
}

std::optional<std::string> AtPath(std::string_view v) {
  const std::size_t at = v.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view p = v.substr(at + 1);
  if (p.empty() || p == "-") return std::nullopt;
  return std::string(p);
}

std::string ShortClusterFlag(std::string_view a, bool wget) {
  if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
    switch (a.back()) {
      case 'd': return "-d";
      case 'F': return "-F";
      case 'T': return "-T";
      case 'K': return "-K";
      case 'b': return "-b";
      case 'E': return "-E";
      case 'i': if (wget) return "-i"; break;
      default: break;
    }
  }
  return std::string(a);
}

Words UploadFileOperands(View args, std::string_view program) {
  const bool wget = program == "wget";
  auto file_opt = [&](std::string_view o) { return InList(kFileOperandOptions, o) || (wget && o == "-i"); };
  Words out;
  std::set<std::string> seen;
  auto add = [&](std::string_view p) {
    if (seen.emplace(p).second) out.emplace_back(p);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const std::string_view n = i + 1 < args.size() ? args[i + 1] : std::string_view();
    if (const std::size_t eq = a.find('='); eq != std::string_view::npos) {
      const std::string_view key = a.substr(0, eq), val = a.substr(eq + 1);
      if (file_opt(key)) {
        if (!val.empty()) add(val);
        continue;
      }
      if (InList(kCurlDataOptions, key)) {
        if (auto p = AtPath(val)) add(*p);
        continue;
      }
    }
    const std::string o = ShortClusterFlag(a, wget);
    if (file_opt(o)) {
      if (!n.empty() && n[0] != '-') add(n);
    } else if (InList(kCurlDataOptions, o)) {
      if (auto p = AtPath(n)) add(*p);
    }
  }
  return out;
}

// l: LeadOf(eff).
std::vector<Mapped> UploadReadRecords(View eff, std::string_view l, Dirs& dirs, const Flags& flags) {
  std::vector<Mapped> out;
  if (!InList(kFetchPrograms, l)) return out;
  for (const auto& p : UploadFileOperands(eff.subspan(1), l)) {
    auto m = FsRecord("fs:read", p, dirs, "bash", With(flags, "upload-body"));
    if (!m) continue;
    m->display.command = Join(eff);
    out.push_back(std::move(*m));
  }
  return out;
}

std::optional<std::string> CDTarget(View seg, Dirs& dirs) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == '(' || s.front() == '{')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '(' || s.back() == '{')) s.remove_suffix(1);
    return s;
  };
  std::size_t k = 0;
  while (k < seg.size() && trim(seg[k]).empty()) ++k;
  if (k >= seg.size()) return std::nullopt;
  std::string_view first = seg[k];
  while (!first.empty() && (first.front() == '(' || first.front() == '{')) first.remove_prefix(1);
  const std::string l = Lead(first);
  if (l != "cd" && l != "pushd") return std::nullopt;
  for (std::size_t i = k + 1; i < seg.size(); ++i) {
    const std::string_view w = seg[i];
    if (w == "-") return std::nullopt;
    if (!w.empty() && w[0] == '-') continue;
    if (!w.empty()) return dirs.Canon(w);
    break;
  }
  if (!dirs.Home().empty()) return CanonPathPlain(dirs.Home());
  return std::nullopt;
}

Status RaiseAll(std::vector<Mapped>& ms, std::string_view floor, std::string_view flag) {
  for (auto& m : ms) {
    const std::string sens = floor.empty() ? m.record.Sensitivity() : RaiseSens(m.record.Sensitivity(), floor);
    Flags f = m.record.Flags();
    f.emplace_back(flag);
    auto r = axr::New(m.record.Capability(), sens, m.record.ResourceRoot(), m.record.ResourceShape(), m.record.Tool(), f);
    if (!r) return std::unexpected(r.error());
    m.record = std::move(*r);
  }
  return {};
}

}  // namespace

namespace {

// The tokens of text; a word that quotes or escapes goes into arena, whose
// capacity is set once to the text's size: an unquoted word is never longer
// than its source bytes, so the arena never moves and its views hold.
Result<Tokens> TokenizeInto(std::string_view text, std::string& arena) {
  Tokens toks;
  std::vector<Heredoc> pending;
  bool expect_delim = false;
  bool expect_strip = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '\n') {
      std::size_t pos = i + 1;
      for (const auto& doc : pending) {
        while (pos < n) {
          std::size_t end = text.find('\n', pos);
          const bool at_end = end == std::string_view::npos;
          if (at_end) end = n;
          std::string_view line = text.substr(pos, end - pos);
          pos = at_end ? n : end + 1;
          AppendFields(line, toks);
          if (doc.strip) {
            while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
          }
          if (line == doc.delim) break;
        }
      }
      pending.clear();
      toks.emplace_back(";");
      expect_delim = false;
      i = pos;
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (IsOpChar(c)) {
      std::size_t j = i;
      while (j < n && IsOpChar(text[j])) ++j;
      toks.push_back(text.substr(i, j - i));
      expect_delim = false;
      i = j;
      continue;
    }
    // The word is a view of the text until its first quote or escape; from
    // there it is built at the arena's end.
    const std::size_t word_start = i;
    constexpr std::size_t kInText = std::string_view::npos;
    std::size_t arena_from = kInText;
    auto to_arena = [&] {
      if (arena_from != kInText) return;
      if (arena.capacity() < n) arena.reserve(n);
      arena_from = arena.size();
      arena.append(text.substr(word_start, i - word_start));
    };
    long quote_pos = -1;
    while (i < n) {
      const char ch = text[i];
      if (IsBlank(ch) || ch == '\n' || IsOpChar(ch)) break;
      if (ch == '"' || ch == '\'' || ch == '\\') {
        if (quote_pos < 0) quote_pos = static_cast<long>(i - word_start);
        to_arena();
      }
      if (ch == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          const char q = text[i];
          if (q == '"') {
            closed = true;
            ++i;
            break;
          }
          if (q == '\\' && i + 1 < n &&
              (text[i + 1] == '"' || text[i + 1] == '$' || text[i + 1] == '\\' || text[i + 1] == '`')) {
            arena += text[i + 1];
            i += 2;
            continue;
          }
          // The bytes up to the next quote or backslash go in at once.
          std::size_t j = i + 1;
          while (j < n && text[j] != '"' && text[j] != '\\') ++j;
          arena.append(text.substr(i, j - i));
          i = j;
        }
        if (!closed) return std::unexpected(Error(kErrDQuote));
        continue;
      }
      if (ch == '\'') {
        const std::size_t close = text.find('\'', i + 1);
        if (close == std::string_view::npos) return std::unexpected(Error(kErrSQuote));
        arena.append(text.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
      if (ch == '\\') {
        if (i + 1 >= n) return std::unexpected(Error(kErrEscape));
        arena += text[i + 1];
        i += 2;
        continue;
      }
      // A run of plain bytes goes in at once.
      std::size_t j = i + 1;
      while (j < n && !IsWordStop(text[j])) ++j;
      if (arena_from != kInText) arena.append(text.substr(i, j - i));
      i = j;
    }
    const std::string_view word = arena_from == kInText
                                      ? text.substr(word_start, i - word_start)
                                      : std::string_view(arena).substr(arena_from);
    if (expect_delim) {
      pending.push_back(Heredoc{word, expect_strip});
      expect_delim = false;
    } else if (quote_pos < 0 || quote_pos >= 2) {
      HeredocOp op = HeredocDelim(word);
      if (op.is_op) {
        if (op.next_is_delim) {
          expect_delim = true;
          expect_strip = op.doc.strip;
        } else {
          pending.push_back(op.doc);
        }
      }
    }
    toks.push_back(word);
  }
  return toks;
}

// The segments between separator tokens, as views of the token list.
std::vector<View> Segments(const Tokens& toks) {
  std::vector<View> segs;
  std::size_t start = 0;
  auto flush = [&](std::size_t to) {
    if (start != to) segs.push_back(View(toks).subspan(start, to - start));
  };
  for (std::size_t k = 0; k < toks.size(); ++k) {
    if (IsSeparator(toks[k])) {
      flush(k);
      start = k + 1;
    }
  }
  flush(toks.size());
  return segs;
}

}  // namespace

namespace detail {

Result<std::vector<std::string>> Tokenize(std::string_view text) {
  std::string arena;
  auto toks = TokenizeInto(text, arena);
  if (!toks) return std::unexpected(toks.error());
  return std::vector<std::string>(toks->begin(), toks->end());
}

Result<std::vector<std::vector<std::string>>> SplitBash(std::string_view text) {
  std::string arena;
  auto toks = TokenizeInto(text, arena);
  if (!toks) return std::unexpected(toks.error());
  std::vector<Words> segs;
  for (View s : Segments(*toks)) segs.emplace_back(s.begin(), s.end());
  return segs;
}

}  // namespace detail

Result<std::vector<Mapped>> MapBash(std::string_view command, Dirs dirs, int depth, const Flags& flags) {
  std::string arena;
  auto toks = TokenizeInto(command, arena);
  if (!toks) {
    auto m = Make("proc:exec", "s1-project", "project-tree", {}, With(flags, "parse-fallback"), std::string(command));
    if (!m) return std::unexpected(m.error());
    return std::vector<Mapped>{std::move(*m)};
  }
  std::vector<View> segs = Segments(*toks);
  if (segs.empty()) segs.emplace_back();
  std::vector<std::optional<View>> eff;
  std::vector<std::string> leads;
  eff.reserve(segs.size());
  leads.reserve(segs.size());
  for (const View s : segs) {
    std::string lead;
    eff.push_back(EffectiveSegment(s, &lead));
    leads.push_back(std::move(lead));
  }
  std::vector<Mapped> out;
  out.reserve(segs.size());
  for (std::size_t k = 0; k < segs.size(); ++k) {
    const View raw = segs[k];
    Flags f = k > 0 ? With(flags, "compound-child") : flags;
    View target = raw;
    std::string target_lead;  // LeadOf(target), once target is known
    std::optional<View> unprivileged;
    std::string privilege;
    if (eff[k]) {
      target = *eff[k];
      target_lead = leads[k];
      if (InList(kPrivilegeWrappers, leads[k]) && target.size() > 1) {
        std::string inner_lead;
        if ((unprivileged = EffectiveSegment(Tail(target, 1), &inner_lead))) {
          privilege = leads[k];
          target = *unprivileged;
          target_lead = std::move(inner_lead);
        }
      }
    } else {
      target_lead = LeadOf(target);
    }
    if (auto script = ScriptArgument(target, target_lead);
        script && depth < kMaxScriptDepth && script->text.size() < command.size() &&
                                              !textfmt::TrimSpace(script->text).empty()) {
      auto inner = MapBash(script->text, dirs, depth + 1, With(f, script->kind));
      if (inner) {
        if (!privilege.empty()) {
          if (auto st = RaiseAll(*inner, "s4-sensitive", privilege); !st) return std::unexpected(st.error());
        }
        const std::string joined = Join(raw);
        // Room for these and one record for each segment left, grown as
        // push_back would grow it (moving the records again costs ~1,700
        // instructions on a walker-heavy line).
        if (const std::size_t need = out.size() + inner->size() + (segs.size() - k - 1); need > out.capacity()) {
          out.reserve(std::max(need, 2 * out.capacity()));
        }
        for (auto& m : *inner) {
          m.display.command = joined;
          out.push_back(std::move(m));
        }
        continue;
      }
    }
    auto m = MapSegment(raw, std::span<const std::string>(leads).subspan(k + 1), dirs, f);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
    if (eff[k]) {
      for (auto& u : UploadReadRecords(*eff[k], leads[k], dirs, f)) out.push_back(std::move(u));
      if (auto dir = CDTarget(*eff[k], dirs)) dirs.MoveTo(std::move(*dir));
    }
  }
  return out;
}

Result<std::vector<Mapped>> MapBashWith(std::string_view command, std::string_view cwd, std::string_view home,
                                        std::string_view tmp, int depth, const std::vector<std::string>& flags) {
  CallDirs call = CallDirs::Canonical(cwd, home, tmp);
  return MapBash(command, Dirs(call), depth, flags);
}

Result<std::vector<Mapped>> MapBash(std::string_view command, std::string_view cwd, std::string_view home,
                                    std::string_view tmp) {
  return MapBashWith(command, cwd, home, tmp, 0, {});
}

}  // namespace tovra::axrmap
