#include "internal/shellsyntax/literal.h"

namespace tovra::shellsyntax {

std::string UnquotedLiteral(std::string_view lit) {
  if (lit.find('\\') == std::string_view::npos) return std::string(lit);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size(); ++i) {
    if (lit[i] == '\\' && i + 1 < lit.size()) {
      ++i;
      if (lit[i] == '\n') continue;
    }
    out += lit[i];
  }
  return out;
}

std::string DoubleQuotedLiteral(std::string_view lit) {
  if (lit.find('\\') == std::string_view::npos) return std::string(lit);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size(); ++i) {
    if (lit[i] == '\\' && i + 1 < lit.size()) {
      const char next = lit[i + 1];
      if (next == '\n') {
        ++i;
        continue;
      }
      if (next == '"' || next == '$' || next == '\\' || next == '`') {
        out += next;
        ++i;
        continue;
      }
    }
    out += lit[i];
  }
  return out;
}

std::optional<std::string> LiteralValue(const Word& word) {
  std::string out;
  for (const Node* part : word.parts) {
    if (const auto* lit = As<Lit>(part)) {
      out += UnquotedLiteral(lit->value);
    } else if (const auto* sq = As<SglQuoted>(part)) {
      if (sq->dollar) return std::nullopt;
      out += sq->value;
    } else if (const auto* dq = As<DblQuoted>(part)) {
      if (dq->dollar) return std::nullopt;
      for (const Node* inner : dq->parts) {
        const auto* l = As<Lit>(inner);
        if (l == nullptr) return std::nullopt;
        out += DoubleQuotedLiteral(l->value);
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace tovra::shellsyntax
