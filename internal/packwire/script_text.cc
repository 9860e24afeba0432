#include "internal/packwire/script_text.h"

#include <exception>

#include "internal/packwire/literal_prefix.h"
#include "internal/shellsyntax/literal.h"
#include "internal/shellsyntax/parser.h"
#include "internal/shellsyntax/reprint.h"
#include "internal/shellsyntax/walk.h"

namespace tovra::packwire {
namespace {

namespace sh = shellsyntax;

// Arguments of a call are looked into while depth + 1 stays below this.
constexpr int kMaxNestedDepth = 8;

std::optional<std::string> PartsText(std::span<sh::Node* const> parts, bool in_dq) {
  std::string out;
  for (const sh::Node* part : parts) {
    if (const auto* sq = sh::As<sh::SglQuoted>(part); sq != nullptr && !sq->dollar) {
      out += sq->value;
    } else if (const auto* lit = sh::As<sh::Lit>(part)) {
      out += UnescapeLit(lit->value, in_dq);
    } else if (const auto* dq = sh::As<sh::DblQuoted>(part); dq != nullptr && !dq->dollar) {
      std::optional<std::string> inner = PartsText(dq->parts, true);
      if (!inner) return std::nullopt;
      out += *inner;
    } else {
      std::optional<std::string> printed =
          sh::PrintPartReadingBack(part, in_dq ? sh::PartPlace::kDoubleQuoted : sh::PartPlace::kWord);
      if (!printed) return std::nullopt;
      out += *printed;
    }
  }
  return out;
}

void CollectBodies(const sh::Program& file, bool nested, int depth, std::vector<std::string>& out) {
  sh::Walk(file, [&](const sh::Node* n) {
    if (const auto* r = sh::As<sh::Redirect>(n)) {
      if (r->hdoc != nullptr) {
        if (std::optional<std::string> body = HeredocScript(*r); body && !body->empty()) out.push_back(*body);
        return false;
      }
      if (r->op == sh::RedirOp::kHerestring && r->word != nullptr) {
        if (std::optional<std::string> body = PartsText(r->word->parts, false); body && !body->empty()) {
          out.push_back(*body);
        }
        return false;
      }
      return true;
    }
    if (const auto* call = sh::As<sh::CallExpr>(n); call != nullptr && nested && depth + 1 < kMaxNestedDepth &&
                                                    call->args.size() >= 2) {
      for (std::size_t i = 1; i < call->args.size(); ++i) {
        std::optional<std::string> text = LiteralWord(*call->args[i]);
        if (!text) text = PartsText(call->args[i]->parts, false);
        if (!text || text->empty()) continue;
        std::vector<std::string> inner = ScriptBodies(*text, true, depth + 1);
        out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      }
    }
    return true;
  });
}

}  // namespace

ParsedScript ParseScript(std::string_view text) {
  ParsedScript out;
  if (text.size() > kMaxScriptBytes) return out;
  try {
    sh::Limits limits;
    limits.max_bytes = kMaxScriptBytes;
    sh::SyntaxError err;
    if (sh::ParseUpToError(text, limits, &out.file, &err)) {
      out.complete = true;
      out.ok = true;
      return out;
    }
    if (err.kind == sh::SyntaxErrorKind::kTooLong || out.file.Stmts().empty()) {
      out.file = sh::Program();
      return out;
    }
    out.ok = true;
  } catch (const std::exception&) {
    out = ParsedScript();
  }
  return out;
}

std::optional<std::string> StatementsBeforeError(std::string_view text) {
  ParsedScript parsed = ParseScript(text);
  if (!parsed.ok || parsed.complete) return std::nullopt;
  try {
    return sh::PrintReadingBack(parsed.file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> ScriptBodies(std::string_view text, bool nested, int depth) {
  std::vector<std::string> out;
  ParsedScript parsed = ParseScript(text);
  if (!parsed.ok) return out;
  try {
    CollectBodies(parsed.file, nested, depth, out);
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

bool HeredocQuoted(const sh::Word& delimiter) {
  for (const sh::Node* p : delimiter.parts) {
    if (p->kind == sh::Kind::kSglQuoted || p->kind == sh::Kind::kDblQuoted) return true;
    if (const auto* lit = sh::As<sh::Lit>(p); lit != nullptr && lit->value.find('\\') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string HeredocUnescape(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\n') {
        ++i;
        continue;
      }
      if (next == '$' || next == '\\' || next == '`') {
        out += next;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> HeredocScript(const sh::Redirect& redirect) {
  if (redirect.word == nullptr || redirect.hdoc == nullptr) return std::nullopt;
  const bool quoted = HeredocQuoted(*redirect.word);
  std::string out;
  for (const sh::Node* part : redirect.hdoc->parts) {
    if (const auto* lit = sh::As<sh::Lit>(part)) {
      out += quoted ? std::string(lit->value) : HeredocUnescape(lit->value);
      continue;
    }
    std::optional<std::string> printed = sh::PrintPartReadingBack(part, sh::PartPlace::kHeredoc);
    if (!printed) return std::nullopt;
    out += *printed;
  }
  return out;
}

std::optional<std::string> WordScriptText(std::span<sh::Node* const> parts, bool in_double_quotes) {
  return PartsText(parts, in_double_quotes);
}

std::string UnescapeLit(std::string_view text, bool in_double_quotes) {
  return in_double_quotes ? sh::DoubleQuotedLiteral(text) : sh::UnquotedLiteral(text);
}

std::optional<std::string> LiteralWord(const sh::Word& word) {
  if (LiteralPrefixDynamic(word)) return std::nullopt;
  return PartsText(word.parts, false);
}

}  // namespace tovra::packwire
