#include "internal/packwire/literal_prefix.h"

#include <exception>
#include <utility>

#include "internal/packwire/analyser_options.h"
#include "internal/packwire/context.h"
#include "internal/packwire/script_text.h"
#include "internal/shellsyntax/literal.h"
#include "internal/shellsyntax/reprint.h"
#include "internal/shellsyntax/walk.h"
#include "internal/shellwords/parse.h"

namespace tovra::packwire {
namespace {

namespace sh = shellsyntax;

constexpr std::string_view kSchemesNoSlashes[] = {"http:", "https:", "ws:", "wss:", "ftp:", "ftps:"};

bool IsLiteralText(const sh::Node* n) { return n->kind == sh::Kind::kLit; }

bool IsPlainSingle(const sh::Node* n) {
  const auto* sq = sh::As<sh::SglQuoted>(n);
  return sq != nullptr && !sq->dollar;
}

bool AllLiteral(const sh::DblQuoted& dq) {
  for (const sh::Node* p : dq.parts) {
    if (!IsLiteralText(p)) return false;
  }
  return true;
}

bool HasBlank(std::string_view text) { return text.find_first_of(" \t\n") != std::string_view::npos; }

// The gates of a nested body: within the depth, a "." and a blank in it, and
// not too large or deep for the analyser.
bool NestedGates(std::string_view text, int depth, bool readable) {
  if (depth + 1 > kMaxRewriteDepth) return false;
  if (text.find('.') == std::string_view::npos || !HasBlank(text)) return false;
  const shellwords::Result r = shellwords::Parse(text, AnalyserOptions());
  if (r.status == shellwords::kStatusCapped) return false;
  return !readable || r.status != shellwords::kStatusParseFailed;
}

}  // namespace

LiteralPrefix LiteralPrefixParts(sh::Program& prog, const sh::Word& word) {
  LiteralPrefix out;
  for (sh::Node* part : word.parts) {
    if (IsLiteralText(part) || IsPlainSingle(part)) {
      out.parts.push_back(part);
      continue;
    }
    if (auto* dq = sh::As<sh::DblQuoted>(part); dq != nullptr && !dq->dollar) {
      if (AllLiteral(*dq)) {
        out.parts.push_back(part);
        continue;
      }
      std::size_t k = 0;
      while (k < dq->parts.size() && IsLiteralText(dq->parts[k])) ++k;
      if (k > 0) {
        auto* head = prog.New<sh::DblQuoted>(dq->pos, dq->end);
        head->parts.assign(dq->parts.begin(), dq->parts.begin() + static_cast<std::ptrdiff_t>(k));
        out.parts.push_back(head);
      }
    }
    out.dynamic = true;
    return out;
  }
  return out;
}

bool LiteralPrefixDynamic(const sh::Word& word) {
  for (const sh::Node* part : word.parts) {
    if (IsLiteralText(part) || IsPlainSingle(part)) continue;
    if (const auto* dq = sh::As<sh::DblQuoted>(part); dq != nullptr && !dq->dollar && AllLiteral(*dq)) continue;
    return true;
  }
  return false;
}

std::string LiteralFinalSegment(const sh::Word& word) {
  if (word.parts.empty()) return "";
  const sh::Node* last = word.parts.back();
  const sh::Lit* lit = sh::As<sh::Lit>(last);
  if (const auto* dq = sh::As<sh::DblQuoted>(last); dq != nullptr && !dq->parts.empty()) {
    lit = sh::As<sh::Lit>(dq->parts.back());
  }
  if (lit == nullptr) return "";
  const std::size_t slash = lit->value.rfind('/');
  return std::string(slash == std::string_view::npos ? lit->value : lit->value.substr(slash + 1));
}

bool PrefixHasDot(std::span<sh::Node* const> parts) {
  for (const sh::Node* p : parts) {
    if (const auto* lit = sh::As<sh::Lit>(p); lit != nullptr && lit->value.find('.') != std::string_view::npos) {
      return true;
    }
    if (const auto* sq = sh::As<sh::SglQuoted>(p); sq != nullptr && sq->value.find('.') != std::string_view::npos) {
      return true;
    }
    if (const auto* dq = sh::As<sh::DblQuoted>(p); dq != nullptr && PrefixHasDot(dq->parts)) return true;
  }
  return false;
}

bool AuthorityComplete(std::span<sh::Node* const> parts) {
  sh::Word word;
  word.parts.assign(parts.begin(), parts.end());
  const std::optional<std::string> value = sh::LiteralValue(word);
  if (!value) return false;
  std::string_view kept = *value;
  if (const std::size_t at = kept.rfind("://"); at != std::string_view::npos) {
    kept = kept.substr(at + 3);
  } else {
    const std::string lower = LowerText(kept);
    for (std::string_view scheme : kSchemesNoSlashes) {
      if (lower.starts_with(scheme)) {
        kept = kept.substr(scheme.size());
        while (kept.starts_with('/')) kept.remove_prefix(1);
        break;
      }
    }
    if (kept.starts_with("//")) kept.remove_prefix(2);
  }
  if (kept.find_first_of("/?#") != std::string_view::npos) return true;
  return !(kept.ends_with('.') || kept.ends_with('-'));
}

std::optional<std::string> NestedBody(std::string_view text, int depth) {
  if (!NestedGates(text, depth, false)) return std::nullopt;
  return RewriteLiteralPrefixes(text, true, depth + 1);
}

bool BodyReadable(std::string_view text, int depth) { return NestedGates(text, depth, true); }

std::optional<std::vector<sh::Node*>> ScriptWordParts(sh::Program& prog, std::string_view text, int depth) {
  if (std::optional<std::string> rewritten = NestedBody(text, depth)) return QuotedWordParts(prog, *rewritten);
  if (!BodyReadable(text, depth)) return std::nullopt;
  return QuotedWordParts(prog, text);
}

std::vector<sh::Node*> QuotedWordParts(sh::Program& prog, std::string_view text) {
  if (text.find('\'') == std::string_view::npos) {
    auto* sq = prog.New<sh::SglQuoted>(0, 0);
    sq->value = prog.Keep(std::string(text));
    return {sq};
  }
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') escaped += '\\';
    escaped += c;
  }
  auto* lit = prog.New<sh::Lit>(0, 0);
  lit->value = prog.Keep(std::move(escaped));
  auto* dq = prog.New<sh::DblQuoted>(0, 0);
  dq->parts.push_back(lit);
  return {dq};
}

std::optional<std::vector<sh::Node*>> RewriteWord(sh::Program& prog, const sh::Word& word, bool first, bool nested,
                                                  int depth) {
  LiteralPrefix prefix = LiteralPrefixParts(prog, word);
  if (prefix.dynamic) {
    if (first) {
      std::string segment = LiteralFinalSegment(word);
      if (segment.empty()) return std::nullopt;
      auto* lit = prog.New<sh::Lit>(0, 0);
      lit->value = prog.Keep(std::move(segment));
      // A segment from inside double quotes keeps its quotes: as a bare
      // literal its blanks and escapes would read otherwise.
      if (sh::As<sh::DblQuoted>(word.parts.back()) != nullptr) {
        auto* dq = prog.New<sh::DblQuoted>(0, 0);
        dq->parts.push_back(lit);
        return std::vector<sh::Node*>{dq};
      }
      return std::vector<sh::Node*>{lit};
    }
    if (!prefix.parts.empty() && PrefixHasDot(prefix.parts) && AuthorityComplete(prefix.parts)) {
      return std::move(prefix.parts);
    }
    if (nested) {
      std::optional<std::string> text = WordScriptText(word.parts, false);
      if (!text) return std::nullopt;
      return ScriptWordParts(prog, *text, depth);
    }
    return std::nullopt;
  }
  if (first || !nested) return std::nullopt;
  std::optional<std::string> text = LiteralWord(word);
  if (!text) return std::nullopt;
  std::optional<std::string> rewritten = NestedBody(*text, depth);
  if (!rewritten) return std::nullopt;
  return QuotedWordParts(prog, *rewritten);
}

std::optional<std::string> RewriteLiteralPrefixes(std::string_view text, bool nested, int depth) {
  ParsedScript parsed = ParseScript(text);
  if (!parsed.ok) return std::nullopt;
  try {
    sh::Program& prog = parsed.file;
    std::vector<std::pair<const sh::Word*, std::vector<sh::Node*>>> rewrites;
    sh::Walk(prog, [&](const sh::Node* n) {
      if (const auto* call = sh::As<sh::CallExpr>(n)) {
        for (std::size_t i = 0; i < call->args.size(); ++i) {
          if (auto parts = RewriteWord(prog, *call->args[i], i == 0, nested, depth)) {
            rewrites.emplace_back(call->args[i], std::move(*parts));
          }
        }
      }
      return true;
    });
    if (rewrites.empty() && parsed.complete) return std::nullopt;
    for (auto& [word, parts] : rewrites) prog.Edit(word)->parts = std::move(parts);
    return sh::PrintReadingBack(prog);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tovra::packwire
