#include "internal/classify/product_tokens.h"

#include <array>
#include <string>
#include <utility>

#include "internal/classify/engine.h"
#include "internal/classify/prefilter.h"

namespace tovra::classify {
namespace {

// The family prefix every token kind of the prefix table begins with; the
// run-token prefix is the one internal/cloud issues.
constexpr std::string_view kFamily = "tov";
constexpr std::string_view kDelegationAnchor = "tov.eyJ";  // "tov." then the base64url of "{\""
constexpr std::string_view kWebhookPrefix = "tovwh_";

struct TokenPrefix {
  std::string_view prefix;
  std::string_view rule;
};

// Tried in this order; the first whose whole prefix stands at the anchor decides.
constexpr std::array<TokenPrefix, 8> kPrefixes = {{
    {"tovin_", "tovra-install-token"},
    {"tovdp_", "tovra-deploy-token"},
    {"tovsv_", "tovra-service-token"},
    {"tovpa_", "tovra-personal-token"},
    {"tovwl_", "tovra-workload-token"},
    {"tovra_", "tovra-run-token"},
    {"tovvf_", "tovra-verification-token"},
    {"tovdeploy_", "tovra-legacy-deploy-token"},
}};

constexpr std::size_t kMinPrefixedBody = 32;
constexpr std::size_t kMinDelegationHeader = 20;
constexpr std::size_t kMinDelegationPayload = 43;
constexpr std::size_t kMinWebhookBody = 32;

enum class Form { kPrefixed, kDelegation, kWebhook };
constexpr std::array<std::pair<Form, std::string_view>, 3> kAnchors = {{
    {Form::kPrefixed, kFamily},
    {Form::kDelegation, kDelegationAnchor},
    {Form::kWebhook, kWebhookPrefix},
}};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsB64URL(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

std::size_t B64URLRun(std::string_view text, std::size_t i) {
  while (i < text.size() && IsB64URL(text[i])) ++i;
  return i;
}

TokenAt Found(std::string_view rule, std::size_t end) { return TokenAt{rule, end, true}; }

TokenAt PrefixedAt(std::string_view text, std::size_t c) {
  const std::string_view rest = text.substr(c);
  for (const TokenPrefix& p : kPrefixes) {
    if (!rest.starts_with(p.prefix)) continue;
    const std::size_t body = c + p.prefix.size();
    const std::size_t end = B64URLRun(text, body);
    if (end - body >= kMinPrefixedBody) return Found(p.rule, end);
    return {};
  }
  return {};
}

TokenAt DelegationAt(std::string_view text, std::size_t c) {
  if (!text.substr(c).starts_with(kDelegationAnchor)) return {};
  const std::size_t first = c + 4;
  const std::size_t dot = B64URLRun(text, first);
  if (dot - first < kMinDelegationHeader || dot >= text.size() || text[dot] != '.') return {};
  const std::size_t second = dot + 1;
  const std::size_t end = B64URLRun(text, second);
  if (end - second < kMinDelegationPayload) return {};
  return Found("tovra-delegation-token", end);
}

TokenAt WebhookAt(std::string_view text, std::size_t c) {
  if (!text.substr(c).starts_with(kWebhookPrefix)) return {};
  const std::size_t body = c + kWebhookPrefix.size();
  const std::size_t end = B64StdRun(text, body);
  if (end - body < kMinWebhookBody) return {};
  return Found("tovra-webhook-secret", end);
}

TokenAt FormAt(Form form, std::string_view text, std::size_t c) {
  switch (form) {
    case Form::kPrefixed:
      return PrefixedAt(text, c);
    case Form::kDelegation:
      return DelegationAt(text, c);
    case Form::kWebhook:
      return WebhookAt(text, c);
  }
  return {};
}

}  // namespace

std::size_t B64StdRun(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    if (IsAlnum(c) || c == '+' || c == '/') {
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
      i += 2;
    } else {
      break;
    }
  }
  for (int pad = 0; pad < 2 && i < text.size() && text[i] == '='; ++pad) ++i;
  return i;
}

TokenAt TovraTokenAt(std::string_view text, std::size_t c) {
  if (c >= text.size()) return {};
  for (const auto& [form, anchor] : kAnchors) {
    (void)anchor;
    if (TokenAt t = FormAt(form, text, c); t.found) return t;
  }
  return {};
}

std::vector<Candidate> Engine::ScanTovraTokens(std::string_view text) const {
  std::vector<Candidate> out;
  // Each anchor recognises only its own form: the family prefix also stands
  // at every delegation token and webhook secret, which their own anchors find.
  for (const auto& [form, anchor] : kAnchors) {
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t c = text.find(anchor, from);
      if (c == std::string_view::npos) break;
      const TokenAt t = FormAt(form, text, c);
      if (!t.found) {
        from = c + 1;
        continue;
      }
      Candidate cand;
      cand.rule = "secret:" + std::string(t.rule);
      cand.klass = "auth";
      cand.start = c;
      cand.end = t.end;
      cand.span_known = true;
      cand.mask_spans.push_back(Range{c, t.end});
      cand.mask_known = true;
      cand.key = SecretKey(t.rule, text.substr(c, t.end - c));
      cand.validated = true;
      cand.corroborated = true;
      cand.demoted = Demoted(text, c, t.end);
      out.push_back(std::move(cand));
      from = t.end;
    }
  }
  return out;
}

}  // namespace tovra::classify
