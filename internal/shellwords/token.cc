#include "internal/shellwords/token.h"

#include <array>

#include "internal/shellsyntax/walk.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

bool IsTextWord(const ss::Word* word) {
  for (const ss::Node* part : word->parts) {
    switch (part->kind) {
      case ss::Kind::kLit:
      case ss::Kind::kSglQuoted:
      case ss::Kind::kExtGlob:
        break;
      case ss::Kind::kDblQuoted:
        for (const ss::Node* inner : static_cast<const ss::DblQuoted*>(part)->parts) {
          if (inner->kind != ss::Kind::kLit) return false;
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

bool HasProcSubst(const ss::Node* word) {
  if (word == nullptr) return false;
  bool found = false;
  ss::Walk(word, [&](const ss::Node* n) {
    if (found) return false;
    if (n->kind == ss::Kind::kProcSubst) found = true;
    return !found;
  });
  return found;
}

namespace {

// The characters HasGlobOrBrace looks at; the others change nothing.
constexpr auto kGlobOrBraceChars = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\\*?[{}")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool HasGlobOrBrace(std::string_view text) {
  // Most literals hold none of them: skip to the first.
  size_t first = 0;
  while (first < text.size() && !kGlobOrBraceChars[static_cast<unsigned char>(text[first])]) ++first;
  size_t brace = std::string_view::npos;
  for (size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '*' || c == '?') return true;
    if (c == '[' && text.find(']', i + 1) != std::string_view::npos) return true;
    if (c == '{') {
      brace = i;
    } else if (c == '}' && brace != std::string_view::npos) {
      std::string_view inner = text.substr(brace + 1, i - brace - 1);
      if (inner.find(',') != std::string_view::npos || inner.find("..") != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

namespace {

void AppendUnescapedUnquoted(std::string_view text, std::string& out) {
  if (text.find('\\') == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    ++i;
    if (text[i] != '\n') out.push_back(text[i]);
  }
}

void AppendUnescapedDouble(std::string_view text, std::string& out) {
  if (text.find('\\') == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char next = text[i + 1];
    if (next == '\n') {
      ++i;
    } else if (next == '"' || next == '$' || next == '\\' || next == '`') {
      out.push_back(next);
      ++i;
    } else {
      out.push_back('\\');
    }
  }
}

}  // namespace

std::string UnescapeUnquoted(std::string_view text) {
  std::string out;
  AppendUnescapedUnquoted(text, out);
  return out;
}

std::string UnescapeDouble(std::string_view text) {
  std::string out;
  AppendUnescapedDouble(text, out);
  return out;
}

namespace {

bool IsDialectPattern(std::string_view pattern) {
  return pattern.starts_with("e:") || pattern.starts_with("+");
}

}  // namespace

Tok WordTok(const ss::Word* word) {
  Tok t;
  if (word == nullptr) return t;
  // Literal and quoted text holds no process substitution; only a word with
  // an expansion is walked for one.
  bool expands = false;
  std::string value;
  for (size_t i = 0; i < word->parts.size(); ++i) {
    const ss::Node* part = word->parts[i];
    switch (part->kind) {
      case ss::Kind::kSglQuoted: {
        const auto* q = static_cast<const ss::SglQuoted*>(part);
        if (q->dollar) t.dyn = true;
        value.append(q->value);
        break;
      }
      case ss::Kind::kLit: {
        std::string_view lit = static_cast<const ss::Lit*>(part)->value;
        if (i == 0 && (lit.starts_with('~') || lit.starts_with('='))) {
          t.unsafe = true;
          if (lit.starts_with('=') && lit.size() > 1) t.equals = true;
        }
        if (HasGlobOrBrace(lit)) t.unsafe = true;
        if (lit.find('(') != std::string_view::npos &&
            (lit.find("(e:") != std::string_view::npos || lit.find("(+") != std::string_view::npos)) {
          t.dialect = true;
        }
        AppendUnescapedUnquoted(lit, value);
        break;
      }
      case ss::Kind::kExtGlob: {
        const auto* g = static_cast<const ss::ExtGlob*>(part);
        t.unsafe = true;
        if (IsDialectPattern(g->pattern)) t.dialect = true;
        value.push_back(g->op);
        value.push_back('(');
        value.append(g->pattern);
        value.push_back(')');
        break;
      }
      case ss::Kind::kDblQuoted: {
        for (const ss::Node* inner : static_cast<const ss::DblQuoted*>(part)->parts) {
          if (inner->kind == ss::Kind::kLit) {
            AppendUnescapedDouble(static_cast<const ss::Lit*>(inner)->value, value);
          } else {
            t.dyn = true;
            expands = true;
          }
        }
        break;
      }
      default:
        t.dyn = true;
        expands = true;
        break;
    }
  }
  t.procsub = expands && HasProcSubst(word);
  t.s = t.dyn ? std::string(kDynMarker) : std::move(value);
  return t;
}

Tok LiteralTok(std::string s) {
  Tok t;
  t.s = std::move(s);
  return t;
}

std::vector<std::string> LiteralArgs(const ss::CallExpr& call) {
  std::vector<std::string> out;
  out.reserve(call.args.size());
  for (const ss::Word* w : call.args) out.push_back(WordTok(w).s);
  return out;
}

}  // namespace tovra::shellwords
