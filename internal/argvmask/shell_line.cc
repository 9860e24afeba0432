#include "internal/argvmask/shell_line.h"

#include <algorithm>
#include <optional>

#include "internal/argvmask/brace.h"
#include "internal/argvmask/markers.h"
#include "internal/argvmask/quiet.h"
#include "internal/argvmask/shapes.h"
#include "internal/argvmask/structural.h"

namespace tovra::argvmask {
namespace {

struct Splice {
  std::size_t start;
  std::size_t end;
  std::string text;
};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The structural rules over the words of one command: its arguments read
// together, each word of a redirection alone, so that a credential flag
// written without a value never takes a redirection's file, here-string or
// descriptor as that value.
StructuralResult CommandStructural(const std::vector<std::string>& words, const std::vector<bool>& redir) {
  if (std::find(redir.begin(), redir.end(), true) == redir.end()) return Structural(words, true);
  StructuralResult out;
  out.args.resize(words.size());
  std::vector<std::string> args;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!redir[i]) {
      args.push_back(words[i]);
      at.push_back(i);
      continue;
    }
    StructuralResult one = Structural({words[i]}, true);
    out.args[i] = std::move(one.args[0]);
    out.count += one.count;
  }
  StructuralResult r = Structural(args, true);
  for (std::size_t k = 0; k < at.size(); ++k) out.args[at[k]] = std::move(r.args[k]);
  out.count += r.count;
  return out;
}

// with_ifs off masks a field-separator copy once: the copy's own separators
// are those of the line, so repeating the step could never end when the
// copy equals the line (a separator written as an escape).
ShellMasked MaskOnce(std::string_view line, int depth, bool with_ifs) {
  if (line.empty()) return {std::string(line), false};
  if (depth > kMaxShellDepth) {
    if (ReadsAsLine(line)) return {std::string(kRedacted), true};
    return {std::string(line), false};
  }
  Tokens t = TokenizeShellOpen(line);
  if (with_ifs) {
    std::string ifs = AssignedIFS(t);
    if (!ifs.empty()) {
      std::string copy(line);
      for (char& c : copy)
        if (ifs.find(c) != std::string::npos) c = ' ';
      if (MaskOnce(copy, depth, false).changed) return {std::string(kRedacted), true};
    }
  }
  std::vector<Splice> splices;
  for (const std::vector<ShellWord>& seg : t.segments) {
    const std::size_t nw = seg.size();
    std::vector<std::string> raw(nw), nested(nw);
    std::vector<bool> redir(nw);
    for (std::size_t i = 0; i < nw; ++i) {
      raw[i] = seg[i].val;
      redir[i] = seg[i].redir;
      nested[i] = raw[i];
      if (raw[i] != line && ReadsAsLine(raw[i]) && !QuietLine(raw[i], depth + 1)) {
        ShellMasked m = MaskShellLine(raw[i], depth + 1);
        if (m.changed) nested[i] = std::move(m.line);
      }
    }
    StructuralResult cand = CommandStructural(nested, redir);
    StructuralResult rawm = CommandStructural(raw, redir);

    int budget = kBraceBudget;
    std::vector<std::string> flat;
    std::vector<std::size_t> owner;
    bool expanded = false;
    bool exhausted = false;
    for (std::size_t i = 0; i < nw && !exhausted; ++i) {
      BraceWordsResult b = BraceWords(seg[i], budget);
      if (!b.ok) {
        exhausted = true;
        break;
      }
      if (b.expanded) {
        expanded = true;
        for (std::string& r : b.results) {
          flat.push_back(std::move(r));
          owner.push_back(i);
        }
      } else {
        flat.push_back(raw[i]);
        owner.push_back(i);
      }
    }
    if (exhausted) {
      for (const ShellWord& w : seg) splices.push_back({w.start, w.end, std::string(kRedacted)});
      continue;
    }
    std::vector<bool> unmaskable(nw, false);
    std::vector<std::optional<std::string>> context(nw);
    if (expanded) {
      std::vector<bool> flat_redir(flat.size());
      for (std::size_t k = 0; k < flat.size(); ++k) flat_redir[k] = redir[owner[k]];
      StructuralResult fs = CommandStructural(flat, flat_redir);
      if (fs.count > 0) {
        std::vector<int> entries(nw, 0), changed(nw, 0);
        std::vector<std::size_t> only(nw, 0);
        for (std::size_t k = 0; k < flat.size(); ++k) {
          std::size_t i = owner[k];
          ++entries[i];
          only[i] = k;
          if (fs.args[k] != flat[k]) ++changed[i];
        }
        for (std::size_t i = 0; i < nw; ++i) {
          if (changed[i] == 0) continue;
          if (entries[i] == 1 && flat[only[i]] == raw[i])
            context[i] = fs.args[only[i]];
          else
            unmaskable[i] = true;
        }
      }
    }
    for (std::size_t i = 0; i < nw; ++i) {
      const ShellWord& w = seg[i];
      std::string c = cand.args[i];
      if (rawm.count > 0 && rawm.args[i] != raw[i]) c = CoverRaw(raw[i], nested[i], rawm.args[i], c);
      if (unmaskable[i]) {
        splices.push_back({w.start, w.end, std::string(kRedacted)});
        continue;
      }
      if (context[i] && *context[i] != raw[i] && c != kRedacted) c = CoverRaw(raw[i], nested[i], *context[i], c);
      if (w.bad && (depth == 0 || c != raw[i])) {
        splices.push_back({w.start, w.end, std::string(kRedacted)});
        continue;
      }
      if (c == raw[i]) continue;
      splices.push_back({w.start, w.end, RenderWord(line, w, c)});
    }
  }
  for (const Range& r : t.comments) {
    ShellMasked m = MaskShellLine(line.substr(r.start, r.end - r.start), depth + 1);
    if (m.changed) splices.push_back({r.start, r.end, std::move(m.line)});
  }
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.start < b.start; });
  if (depth == 0 && t.open != -1) {
    std::size_t p = static_cast<std::size_t>(t.open);
    while (!splices.empty() && splices.back().end > p) {
      p = std::min(p, splices.back().start);
      splices.pop_back();
    }
    splices.push_back({p, line.size(), std::string(kRedacted)});
  }
  if (splices.empty()) return {std::string(line), false};
  std::string out;
  out.reserve(line.size() + 64);
  std::size_t at = 0;
  for (const Splice& s : splices) {
    if (s.start < at) continue;  // never overlap; defensive against a bad range
    out.append(line.substr(at, s.start - at));
    out += s.text;
    at = s.end;
  }
  out.append(line.substr(std::min(at, line.size())));
  return {std::move(out), true};
}

std::size_t CommonPrefix(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

std::size_t CommonSuffix(std::string_view a, std::string_view b, std::size_t prefix) {
  std::size_t s = 0;
  while (s < a.size() - prefix && s < b.size() - prefix && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return s;
}

}  // namespace

ShellMasked MaskShellLineOnce(std::string_view line, int depth) { return MaskOnce(line, depth, true); }
ShellMasked MaskShellLine(std::string_view line, int depth) { return MaskOnce(line, depth, true); }

std::vector<Range> MaskedSpans(std::string_view raw, std::string_view masked) {
  if (raw == masked) return {};
  std::vector<std::string_view> pieces;
  std::size_t markers = 0;
  std::size_t from = 0;
  while (true) {
    std::size_t p = masked.find(kTokPrefix, from);
    std::size_t e = p == std::string_view::npos ? p : TokEndAt(masked, p);
    if (e == std::string_view::npos) {
      pieces.push_back(masked.substr(from));
      break;
    }
    pieces.push_back(masked.substr(from, p - from));
    ++markers;
    from = e;
  }
  if (markers > 0 && raw.starts_with(pieces.front())) {
    std::vector<Range> out;
    std::size_t cur = pieces.front().size();
    bool ok = true;
    for (std::size_t k = 1; k + 1 < pieces.size(); ++k) {
      if (pieces[k].empty()) continue;
      std::size_t f = raw.find(pieces[k], cur);
      if (f == std::string_view::npos || f == cur) {
        ok = false;
        break;
      }
      out.push_back({cur, f});
      cur = f + pieces[k].size();
    }
    std::string_view last = pieces.back();
    if (ok && raw.ends_with(last) && raw.size() - last.size() > cur) {
      out.push_back({cur, raw.size() - last.size()});
      return out;
    }
  }
  std::size_t p = CommonPrefix(raw, masked);
  std::size_t s = CommonSuffix(raw, masked, p);
  if (raw.size() - s > p) return {{p, raw.size() - s}};
  return {};
}

std::string StripToks(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t e = TokEndAt(s, i);
    if (e != std::string_view::npos) {
      out.push_back('\0');
      i = e;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool IsPieceBreak(char32_t c) {
  if (c <= 32) return true;
  switch (c) {
    case ';': case '&': case '|': case '(': case ')': case '<': case '>':
    case '\'': case '"': case '`': case '\\':
      return true;
    default:
      return false;
  }
}

std::string CoverRaw(std::string_view raw, std::string_view nested, std::string_view raw_masking,
                     std::string_view candidate) {
  std::vector<Range> hidden = MaskedSpans(raw, raw_masking);
  if (nested == raw) {
    std::vector<Range> cs = MaskedSpans(raw, candidate);
    bool covered = std::all_of(hidden.begin(), hidden.end(), [&](const Range& h) {
      return std::any_of(cs.begin(), cs.end(), [&](const Range& c) { return c.start <= h.start && h.end <= c.end; });
    });
    if (covered) return std::string(candidate);
    return candidate == raw ? std::string(raw_masking) : std::string(kRedacted);
  }
  std::string flat = StripToks(candidate);
  for (const Range& r : hidden) {
    std::string_view piece = raw.substr(r.start, r.end - r.start);
    if (!IsTok(piece) && flat.find(piece) != std::string::npos) return std::string(kRedacted);
    std::size_t i = 0, from = 0;
    auto check = [&](std::size_t a, std::size_t b) {
      std::string_view part = piece.substr(a, b - a);
      return part.size() > 1 && !IsTok(part) && flat.find(part) != std::string::npos;
    };
    while (i < piece.size()) {
      std::size_t len = 0;
      char32_t c = DecodeAt(piece, i, &len);
      if (IsPieceBreak(c)) {
        if (check(from, i)) return std::string(kRedacted);
        from = i + len;
      }
      i += len;
    }
    if (check(from, piece.size())) return std::string(kRedacted);
  }
  return std::string(candidate);
}

bool BareSafe(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      std::size_t e = TokEndAt(s, i);
      if (e == std::string_view::npos) return false;
      i = e;
      continue;
    }
    char c = s[i];
    if (!IsAlnum(c) && std::string_view(":=@._+/,%-").find(c) == std::string_view::npos) return false;
    ++i;
  }
  return true;
}

bool SafeIn(std::uint8_t ctx, std::string_view s) {
  switch (ctx) {
    case kSingle: return s.find('\'') == std::string_view::npos;
    case kDouble: return s.find_first_of("\"\\$`") == std::string_view::npos;
    case kAnsi: return s.find_first_of("'\\") == std::string_view::npos;
    default: return BareSafe(s);
  }
}

std::string ShellQuote(std::string_view s) {
  if (BareSafe(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool ReadsBackAs(std::string_view src, std::string_view value) {
  Tokens t = TokenizeShellOpen(src);
  if (t.segments.size() != 1 || t.segments[0].size() != 1) return false;
  const ShellWord& w = t.segments[0][0];
  return !w.bad && w.start == 0 && w.end == src.size() && w.val == value;
}

std::string RenderWord(std::string_view line, const ShellWord& w, std::string_view masked) {
  std::string_view v = w.val;
  std::size_t i = CommonPrefix(v, masked);
  std::size_t s = CommonSuffix(v, masked, i);
  std::size_t vend = v.size() - s;
  if (vend <= i) return ShellQuote(masked);
  std::string_view repl = masked.substr(i, masked.size() - s - i);
  std::size_t rs = w.src_s[i];
  std::size_t re = w.src_e[vend - 1];
  std::size_t len = vend - i;
  bool in_place = re >= rs && re - rs == len && line.substr(rs, len) == v.substr(i, len) &&
                  w.ctx[i] == w.ctx[vend - 1] && SafeIn(w.ctx[i], repl);
  if (in_place) {
    std::string cand(line.substr(w.start, rs - w.start));
    cand += repl;
    cand.append(line.substr(re, w.end - re));
    if (ReadsBackAs(cand, masked)) return cand;
  }
  return ShellQuote(masked);
}

}  // namespace tovra::argvmask
