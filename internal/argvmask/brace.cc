#include "internal/argvmask/brace.h"

#include <algorithm>

#include "internal/argvmask/shapes.h"
#include "internal/argvmask/structural.h"

namespace tovra::argvmask {
namespace {

bool IsInteger(std::string_view s) {
  if (s.starts_with("-")) s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Piece {
  std::string text;
  std::vector<bool> active;
};

}  // namespace

SeqResult BraceSeq(std::string_view inner) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    std::size_t d = inner.find("..", from);
    if (d == std::string_view::npos) {
      parts.push_back(inner.substr(from));
      break;
    }
    parts.push_back(inner.substr(from, d - from));
    from = d + 2;
  }
  SeqResult r;
  if (parts.size() != 2 && parts.size() != 3) return r;
  bool third_ok = parts.size() == 2 || IsInteger(parts[2]);
  if (IsInteger(parts[0]) && IsInteger(parts[1]) && third_ok) {
    r.results = {std::string(parts[0]), std::string(parts[1])};
    r.accepted = true;
    return r;
  }
  if (parts[0].size() == 1 && parts[1].size() == 1 && third_ok && IsLetter(parts[0][0]) && IsLetter(parts[1][0])) {
    char a = std::min(parts[0][0], parts[1][0]);
    char b = std::max(parts[0][0], parts[1][0]);
    for (int c = a; c <= b; ++c) r.results.emplace_back(1, static_cast<char>(c));
    r.accepted = true;
  }
  return r;
}

namespace {

// Expansion goes depth first, one level per group, and each level holds a
// copy of the text; groups of one result each ({a..a}) never use up the
// budget, so the chain of groups is bounded too. A text deeper than this
// fails like an exhausted budget.
constexpr int kMaxGroupChain = 64;

BraceResult Expand(std::string_view text, const std::vector<bool>& active, int& budget, int level) {
  BraceResult out;
  if (level > kMaxGroupChain) return BraceResult{{}, false};
  for (std::size_t open = 0; open < text.size(); ++open) {
    if (!active[open] || text[open] != '{') continue;
    int depth = 0;
    std::size_t close = std::string_view::npos;
    std::vector<std::size_t> commas;
    for (std::size_t k = open; k < text.size(); ++k) {
      if (!active[k]) continue;
      if (text[k] == '{') {
        ++depth;
      } else if (text[k] == '}') {
        if (depth == 1) {
          close = k;
          break;
        }
        --depth;
      } else if (text[k] == ',' && depth == 1) {
        commas.push_back(k);
      }
    }
    if (close == std::string_view::npos) continue;
    std::vector<Piece> alts;
    if (!commas.empty()) {
      std::size_t from = open + 1;
      commas.push_back(close);
      for (std::size_t c : commas) {
        alts.push_back({std::string(text.substr(from, c - from)),
                        std::vector<bool>(active.begin() + from, active.begin() + c)});
        from = c + 1;
      }
    } else {
      SeqResult s = BraceSeq(text.substr(open + 1, close - open - 1));
      if (!s.accepted) continue;
      for (std::string& r : s.results) {
        std::size_t len = r.size();
        alts.push_back({std::move(r), std::vector<bool>(len, false)});
      }
    }
    std::string_view before = text.substr(0, open);
    std::string_view after = text.substr(close + 1);
    for (const Piece& alt : alts) {
      std::string t(before);
      t += alt.text;
      t.append(after);
      std::vector<bool> m(active.begin(), active.begin() + open);
      m.insert(m.end(), alt.active.begin(), alt.active.end());
      m.insert(m.end(), active.begin() + close + 1, active.end());
      BraceResult sub = Expand(t, m, budget, level + 1);
      if (!sub.ok) return BraceResult{{}, false};
      for (std::string& r : sub.results) out.results.push_back(std::move(r));
    }
    return out;
  }
  budget -= 1 + static_cast<int>(text.size() / kBraceBytesPerUnit);
  if (budget < 0) return BraceResult{{}, false};
  out.results.emplace_back(text);
  return out;
}

}  // namespace

BraceResult BraceExpand(std::string_view text, const std::vector<bool>& active, int& budget) {
  return Expand(text, active, budget, 0);
}

BraceWordsResult BraceWords(const ShellWord& w, int& budget) {
  BraceWordsResult r;
  const std::string& v = w.val;
  std::vector<bool> active(v.size(), false);
  bool any_open = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (w.ctx[i] != kBare || w.src_e[i] - w.src_s[i] != 1) continue;
    char c = v[i];
    if (c == ',' || c == '}') {
      active[i] = true;
    } else if (c == '{') {
      bool param = i > 0 && v[i - 1] == '$' && w.ctx[i - 1] == kBare;
      if (!param) {
        active[i] = true;
        any_open = true;
      }
    }
  }
  if (!any_open) return r;
  r.expanded = true;
  BraceResult e = BraceExpand(v, active, budget);
  r.ok = e.ok;
  r.results = std::move(e.results);
  return r;
}

bool BraceWidensLine(std::string_view line) {
  if (line.find('{') == std::string_view::npos) return false;
  if (line.find(',') == std::string_view::npos && line.find("..") == std::string_view::npos) return false;
  int budget = kBraceBudget;
  std::string rebuilt;
  bool changed = false;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t sp = SpaceLenAt(line, i);
    if (sp > 0) {
      rebuilt.append(line.substr(i, sp));
      i += sp;
      continue;
    }
    std::size_t s = i;
    while (i < line.size() && SpaceLenAt(line, i) == 0) {
      std::size_t len = 0;
      DecodeAt(line, i, &len);
      i += len;
    }
    std::string_view field = line.substr(s, i - s);
    if (field.find('{') == std::string_view::npos) {
      rebuilt.append(field);
      continue;
    }
    std::vector<bool> active(field.size());
    for (std::size_t k = 0; k < field.size(); ++k)
      active[k] = field[k] == '{' || field[k] == ',' || field[k] == '}';
    BraceResult e = BraceExpand(field, active, budget);
    if (!e.ok) return true;
    if (e.results.size() != 1 || e.results[0] != field) changed = true;
    for (std::size_t k = 0; k < e.results.size(); ++k) {
      if (k > 0) rebuilt.push_back(' ');
      rebuilt += e.results[k];
    }
  }
  if (!changed) return false;
  int widened = Structural({rebuilt}, false).count;
  int plain = Structural({std::string(line)}, false).count;
  return widened > plain;
}

}  // namespace tovra::argvmask
