#include "internal/argvmask/tokenize.h"

#include <optional>

#include "internal/argvmask/markers.h"

namespace tovra::argvmask {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void AppendUTF8(ShellWord& w, char32_t cp, std::size_t s, std::size_t e) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  char buf[4];
  int n = 0;
  if (cp < 0x80) {
    buf[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  for (int k = 0; k < n; ++k) w.Append(buf[k], s, e, kAnsi);
}

// From the byte after the opening quote.
std::size_t DecodeDouble(std::string_view line, std::size_t q, ShellWord& w) {
  std::size_t i = q + 1;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == '"') return i + 1;
    if (c == '\\' && i + 1 < n) {
      char d = line[i + 1];
      if (d == '"' || d == '$' || d == '\\' || d == '`') {
        w.Append(d, i, i + 2, kDouble);
        i += 2;
        continue;
      }
      if (d == '\n') {
        i += 2;
        continue;
      }
      w.Append('\\', i, i + 1, kDouble);
      w.Append(d, i + 1, i + 2, kDouble);
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < n && line[i + 1] == '(') {
      long e = SkipSubst(line, i + 2);
      std::size_t stop = e < 0 ? n : static_cast<std::size_t>(e);
      for (std::size_t k = i; k < stop; ++k) w.Append(line[k], k, k + 1, kDouble);
      if (e < 0) {
        w.bad = true;
        return n;
      }
      i = stop;
      continue;
    }
    if (c == '`') {
      std::size_t e = line.find('`', i + 1);
      std::size_t stop = e == std::string_view::npos ? n : e + 1;
      for (std::size_t k = i; k < stop; ++k) w.Append(line[k], k, k + 1, kDouble);
      if (e == std::string_view::npos) {
        w.bad = true;
        return n;
      }
      i = stop;
      continue;
    }
    w.Append(c, i, i + 1, kDouble);
    ++i;
  }
  w.bad = true;
  return n;
}

// From the '$' of "$'".
std::size_t DecodeANSI(std::string_view line, std::size_t d, ShellWord& w) {
  std::size_t i = d + 2;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == '\'') return i + 1;
    if (c != '\\' || i + 1 >= n) {
      w.Append(c, i, i + 1, kAnsi);
      ++i;
      continue;
    }
    char e = line[i + 1];
    switch (e) {
      case 'E': case 'a': case 'b': case 'e': case 'f': case 'v':
        w.Append(' ', i, i + 2, kAnsi);
        i += 2;
        continue;
      case 'c': {
        std::size_t stop = i + 2 < n ? i + 3 : i + 2;
        w.Append(' ', i, stop, kAnsi);
        i = stop;
        continue;
      }
      case 'n': w.Append('\n', i, i + 2, kAnsi); i += 2; continue;
      case 'r': w.Append('\r', i, i + 2, kAnsi); i += 2; continue;
      case 't': w.Append('\t', i, i + 2, kAnsi); i += 2; continue;
      case 'x': {
        std::size_t k = i + 2;
        int v = 0;
        while (k < n && k < i + 4 && IsHex(line[k])) v = v * 16 + HexVal(line[k++]);
        if (k == i + 2) {
          w.Append('\\', i, i + 1, kAnsi);
          w.Append('x', i + 1, i + 2, kAnsi);
        } else {
          w.Append(static_cast<char>(v), i, k, kAnsi);
        }
        i = k;
        continue;
      }
      case 'u': case 'U': {
        std::size_t max = e == 'u' ? 4 : 8;
        std::size_t k = i + 2;
        char32_t v = 0;
        while (k < n && k < i + 2 + max && IsHex(line[k])) v = v * 16 + static_cast<char32_t>(HexVal(line[k++]));
        if (k == i + 2) {
          w.Append('\\', i, i + 1, kAnsi);
          w.Append(e, i + 1, i + 2, kAnsi);
        } else {
          AppendUTF8(w, v, i, k);
        }
        i = k;
        continue;
      }
      default:
        break;
    }
    if (IsOct(e)) {
      std::size_t k = i + 1;
      int v = 0;
      while (k < n && k < i + 4 && IsOct(line[k])) v = v * 8 + (line[k++] - '0');
      w.Append(static_cast<char>(v & 0xFF), i, k, kAnsi);
      i = k;
      continue;
    }
    w.Append(e, i, i + 2, kAnsi);
    i += 2;
  }
  w.bad = true;
  return n;
}

}  // namespace

bool ReadsAsLine(std::string_view s) {
  return s.find_first_of(std::string_view(" \t\n;&|()`$'\"\\<>{", 16)) != std::string_view::npos;
}

std::size_t IfsExpansionLen(std::string_view rest) {
  if (rest.starts_with("$IFS")) {
    if (rest.size() == 4 || !IsNameByte(rest[4])) return 4;
    return 0;
  }
  if (rest.starts_with("${IFS")) {
    if (rest.size() == 5 || !IsNameByte(rest[5])) {
      std::size_t b = rest.find('}');
      return b == std::string_view::npos ? rest.size() : b + 1;
    }
  }
  return 0;
}

HeredocRead HeredocDelim(std::string_view line, std::size_t i) {
  HeredocRead r;
  const std::size_t n = line.size();
  if (i < n && line[i] == '-') {
    r.strip = true;
    ++i;
  }
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  while (i < n) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '<' ||
        c == '>' || c == '|')
      break;
    if (c == '\'' || c == '"') {
      std::size_t e = line.find(c, i + 1);
      if (e == std::string_view::npos) return HeredocRead{};
      r.delim.append(line.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < n) r.delim.push_back(line[i + 1]);
      i += 2;
      continue;
    }
    r.delim.push_back(c);
    ++i;
  }
  if (r.delim.empty()) return HeredocRead{};
  r.stop = i < n ? i : n;
  r.ok = true;
  return r;
}

std::size_t SkipHeredocBodies(std::string_view line, std::size_t i, const std::vector<Heredoc>& pending) {
  const std::size_t n = line.size();
  for (const Heredoc& h : pending) {
    while (true) {
      if (i >= n) return n;
      std::size_t e = line.find('\n', i);
      std::size_t le = e == std::string_view::npos ? n : e;
      std::string_view l = line.substr(i, le - i);
      if (h.strip)
        while (!l.empty() && l.front() == '\t') l.remove_prefix(1);
      i = e == std::string_view::npos ? n : e + 1;
      if (l == h.delim) break;
      if (e == std::string_view::npos) return n;
    }
  }
  return i;
}

long SkipSubst(std::string_view line, std::size_t i) {
  const std::size_t n = line.size();
  int depth = 1;
  bool arith = i < n && line[i] == '(';
  int arith_depth = arith ? 1 : 0;
  std::vector<Heredoc> pending;
  while (i < n) {
    char c = line[i];
    if (c == '\n') {
      if (!pending.empty()) {
        i = SkipHeredocBodies(line, i + 1, pending);
        pending.clear();
      } else {
        ++i;
      }
      continue;
    }
    if (c == '"') {
      std::size_t k = i + 1;
      while (k < n && line[k] != '"') k += line[k] == '\\' ? 2 : 1;
      if (k >= n) return -1;
      i = k + 1;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\'') {
      std::size_t e = line.find('\'', i + 1);
      if (e == std::string_view::npos) return -1;
      i = e + 1;
      continue;
    }
    if (c == '(') {
      if (!arith && i + 1 < n && line[i + 1] == '(') {
        arith = true;
        arith_depth = depth;
      }
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      if (arith && arith_depth >= depth - 1) arith = false;
      if (depth == 1) return static_cast<long>(i + 1);
      --depth;
      ++i;
      continue;
    }
    if (!arith && c == '<' && line.compare(i, 3, "<<<") == 0) {
      i += 3;
      continue;
    }
    if (!arith && c == '<' && line.compare(i, 2, "<<") == 0) {
      HeredocRead r = HeredocDelim(line, i + 2);
      if (r.ok) {
        pending.push_back({r.delim, r.strip});
        i = r.stop;
      } else {
        ++i;
      }
      continue;
    }
    ++i;
  }
  return -1;
}

Tokens TokenizeShellOpen(std::string_view line) {
  Tokens t;
  const std::size_t n = line.size();
  std::optional<ShellWord> word;
  std::vector<ShellWord> seg;
  std::vector<std::size_t> parens;
  long backquote = -1;
  std::vector<Heredoc> pending;
  bool delim_next = false;
  bool delim_strip = false;
  // The next word begins after a redirection operator.
  bool redir_next = false;
  std::size_t i = 0;

  auto finish = [&](std::size_t at) {
    if (!word) return;
    word->end = at;
    if (delim_next) {
      pending.push_back({word->val, delim_strip});
      delim_next = false;
    }
    seg.push_back(std::move(*word));
    word.reset();
  };
  auto close_seg = [&] {
    redir_next = false;
    if (!seg.empty()) {
      t.segments.push_back(std::move(seg));
      seg.clear();
    }
  };
  auto start = [&](std::size_t at) {
    if (!word) {
      word.emplace();
      word->start = at;
      word->redir = redir_next;
      redir_next = false;
    }
  };

  while (i < n) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      finish(i);
      ++i;
      continue;
    }
    if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\0') {
      finish(i);
      close_seg();
      if (c == '(') parens.push_back(i);
      if (c == ')' && !parens.empty()) parens.pop_back();
      if (c == '`') backquote = backquote == -1 ? static_cast<long>(i) : -1;
      ++i;
      continue;
    }
    if (c == '\n') {
      finish(i);
      close_seg();
      ++i;
      if (!pending.empty()) {
        i = SkipHeredocBodies(line, i, pending);
        pending.clear();
      }
      continue;
    }
    if (c == '<' && n - i >= kTokPrefix.size() && TokEndAt(line, i) != std::string_view::npos) {
      std::size_t e = TokEndAt(line, i);
      start(i);
      for (std::size_t k = i; k < e; ++k) word->Append(line[k], k, k + 1, kBare);
      i = e;
      continue;
    }
    if (c == '<' || c == '>') {
      // Digits written right before the operator name the descriptor it
      // redirects.
      if (word && word->start < i &&
          line.substr(word->start, i - word->start).find_first_not_of("0123456789") == std::string_view::npos) {
        word->redir = true;
      }
      finish(i);
      redir_next = true;
      if (line.compare(i, 3, "<<<") == 0) {
        i += 3;
      } else if (line.compare(i, 2, "<<") == 0) {
        delim_next = true;
        delim_strip = i + 2 < n && line[i + 2] == '-';
        i += delim_strip ? 3 : 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '#' && !word) {
      std::size_t e = line.find('\n', i);
      if (e == std::string_view::npos) e = n;
      if (e > i + 1) t.comments.push_back({i + 1, e});
      i = e;
      continue;
    }
    if (c == '\\') {
      start(i);
      if (i + 1 < n) {
        if (line[i + 1] != '\n') word->Append(line[i + 1], i, i + 2, kBare);
        i += 2;
      } else {
        word->Append('\\', i, i + 1, kBare);
        ++i;
      }
      continue;
    }
    if (c == '\'') {
      start(i);
      std::size_t e = line.find('\'', i + 1);
      std::size_t stop = e == std::string_view::npos ? n : e;
      for (std::size_t k = i + 1; k < stop; ++k) word->Append(line[k], k, k + 1, kSingle);
      if (e == std::string_view::npos) {
        word->bad = true;
        i = n;
      } else {
        i = e + 1;
      }
      continue;
    }
    if (c == '$' && i + 1 < n && line[i + 1] == '\'') {
      start(i);
      i = DecodeANSI(line, i, *word);
      continue;
    }
    if (c == '$') {
      std::size_t l = IfsExpansionLen(line.substr(i));
      if (l > 0) {
        finish(i);
        i += l;
        continue;
      }
      if (i + 1 < n && line[i + 1] == '"') {
        start(i);
        ++i;
        continue;
      }
    }
    if (c == '"') {
      start(i);
      i = DecodeDouble(line, i, *word);
      continue;
    }
    start(i);
    word->Append(c, i, i + 1, kBare);
    ++i;
  }
  finish(n);
  close_seg();
  t.open = backquote;
  if (!parens.empty()) {
    long p = static_cast<long>(parens.front());
    if (t.open == -1 || p < t.open) t.open = p;
  }
  return t;
}

std::string AssignedIFS(const Tokens& tokens) {
  std::string out;
  for (const auto& seg : tokens.segments) {
    for (const ShellWord& w : seg) {
      if (!w.val.starts_with("IFS=") || w.ctx.empty() || w.ctx[0] != kBare) continue;
      for (std::size_t k = 4; k < w.val.size(); ++k) {
        char c = w.val[k];
        if (c != ' ' && c != '\t' && c != '\n') out.push_back(c);
      }
    }
  }
  return out;
}

}  // namespace tovra::argvmask
