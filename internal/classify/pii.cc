#include "internal/classify/pii.h"

#include <array>
#include <optional>

#include <re2/re2.h>

#include "internal/classify/engine.h"
#include "internal/classify/prefilter.h"
#include "internal/textfmt/space.h"

namespace tovra::classify {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_shared<const re2::RE2>(pattern, opts);
}

PiiRule Builtin(std::string id, Class klass, Anchor anchor, std::string_view re, Validator validate,
                std::string_view hotwords, bool require_hotword, bool low_specificity) {
  PiiRule r;
  r.id = std::move(id);
  r.klass = std::move(klass);
  r.anchor = anchor;
  r.re = Compile(re);
  r.validate = validate;
  r.require_valid = validate != nullptr;
  r.hotwords = Compile(hotwords);
  r.require_hotword = require_hotword;
  r.low_specificity = low_specificity;
  return r;
}

std::vector<PiiRule> MakeBuiltins() {
  std::vector<PiiRule> rules;
  rules.push_back(Builtin("ssn", "pii_sensitive", Anchor::kDigits, R"(\b\d{3}-\d{2}-\d{4}\b)", SsnIssuable,
                          R"((?i)\b(ssn|social.security|taxpayer|tin)\b)", false, false));
  rules.push_back(Builtin("credit_card", "financial", Anchor::kDigits,
                          R"(\b(?:\d{4}[- ]?){3}\d{4}\b|\b3[47]\d{2}[- ]?\d{6}[- ]?\d{5}\b)", LuhnValid,
                          R"((?i)\b(card|credit|debit|visa|mastercard|amex|payment|cvv|cvc|exp)\b)", false, false));
  rules.push_back(Builtin("iban", "financial", Anchor::kIban, R"(\b[A-Z]{2}\d{2}[A-Z0-9]{11,30}\b)", IbanValid,
                          R"((?i)\b(iban|wire|bank|transfer|account)\b)", false, false));
  rules.push_back(Builtin("aba_routing", "financial", Anchor::kDigits, R"(\b\d{9}\b)", AbaValid,
                          R"((?i)\b(routing|aba|ach)\b)", true, false));
  rules.push_back(Builtin("email", "pii", Anchor::kAt, R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)",
                          nullptr, R"((?i)\b(email|e-mail|contact|recipient)\b)", false, true));
  rules.push_back(Builtin("phone", "pii", Anchor::kDigits, R"(\b\(?\d{3}\)?[-.\s]\d{3}[-.\s]\d{4}\b)", nullptr,
                          R"((?i)\b(phone|tel|mobile|cell|call|fax)\b)", true, true));
  return rules;
}

std::vector<Window> WindowsOf(Anchor anchor, std::string_view text) {
  switch (anchor) {
    case Anchor::kDigits:
      return DigitWindows(text, 9, 2);
    case Anchor::kAt:
      return ByteWindows(text, '@', 80);
    case Anchor::kIban:
      return IbanWindows(text, 40);
    case Anchor::kWhole:
      break;
  }
  return {Window{0, text.size()}};
}

// Length of the UTF-8 sequence that starts with lead (1 for a stray byte), so
// that the search after an empty match steps over one code point.
std::size_t StepAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return i + n > s.size() ? 1 : n;
}

// Calls fn(start, end) for the successive non-overlapping matches of re in
// piece (an empty match right after a match is skipped), at most limit of
// them; fn returns false to stop.
template <class Fn>
void ForEachMatch(const re2::RE2& re, std::string_view piece, std::size_t limit, Fn&& fn) {
  std::size_t pos = 0;
  std::optional<std::size_t> prev_end;
  std::size_t found = 0;
  while (pos <= piece.size() && found < limit) {
    re2::StringPiece m;
    if (!re.Match(piece, pos, piece.size(), re2::RE2::UNANCHORED, &m, 1)) return;
    const std::size_t s = static_cast<std::size_t>(m.data() - piece.data());
    const std::size_t e = s + m.size();
    if (s == e && prev_end && *prev_end == s) {
      if (s >= piece.size()) return;
      pos = s + StepAt(piece, s);
      continue;
    }
    ++found;
    if (!fn(s, e)) return;
    prev_end = e;
    if (e > s) {
      pos = e;
    } else {
      if (e >= piece.size()) return;
      pos = e + StepAt(piece, e);
    }
  }
}

}  // namespace

const std::vector<PiiRule>& BuiltinPiiRules() {
  static const std::vector<PiiRule> rules = MakeBuiltins();
  return rules;
}

bool LuhnValid(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == '-') continue;
    if (!IsDigit(c)) return false;
    digits.push_back(c);
  }
  if (digits.size() < 12) return false;
  int sum = 0;
  bool twice = false;
  for (std::size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool SsnIssuable(std::string_view s) {
  std::string d;
  for (char c : s) {
    if (c != '-') d.push_back(c);
  }
  if (d.size() != 9) return false;
  for (char c : d) {
    if (!IsDigit(c)) return false;
  }
  const std::string_view v = d;
  const std::string_view area = v.substr(0, 3);
  if (area == "000" || area == "666" || area[0] == '9') return false;
  if (v.substr(3, 2) == "00") return false;
  if (v.substr(5, 4) == "0000") return false;
  return true;
}

bool IbanValid(std::string_view s) {
  std::string v;
  for (char c : s) {
    if (c == ' ' || c == '-') continue;
    v.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (v.size() < 15 || v.size() > 34) return false;
  const std::string rotated = v.substr(4) + v.substr(0, 4);
  // MOD 97-10 digit by digit, so a number of any length fits.
  int rem = 0;
  for (char c : rotated) {
    if (IsDigit(c)) {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      const int n = c - 'A' + 10;
      rem = (rem * 100 + n) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

bool AbaValid(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  const int prefix = (s[0] - '0') * 10 + (s[1] - '0');
  const bool known = prefix <= 12 || (prefix >= 21 && prefix <= 32) || (prefix >= 61 && prefix <= 72) || prefix == 80;
  if (!known) return false;
  static constexpr std::array<int, 9> kWeights = {3, 7, 1, 3, 7, 1, 3, 7, 1};
  int sum = 0;
  for (std::size_t i = 0; i < 9; ++i) sum += kWeights[i] * (s[i] - '0');
  return sum % 10 == 0;
}

std::optional<Candidate> EvalPiiCandidate(const PiiRule& rule, std::string_view text, std::size_t start,
                                          std::size_t end) {
  const std::string_view m = text.substr(start, end - start);
  bool valid = false;
  if (rule.validate != nullptr) {
    valid = rule.validate(textfmt::TrimSpace(m));
    if (!valid && rule.require_valid) return std::nullopt;
  }
  const bool corroborated = rule.hotwords != nullptr && InWindow(text, start, end, rule.hotwords.get());
  if (rule.require_hotword && !corroborated) return std::nullopt;

  Candidate c;
  c.rule = rule.id;
  c.klass = rule.klass;
  c.start = start;
  c.end = end;
  c.span_known = true;
  if (start < end) c.mask_spans.push_back(Range{start, end});
  c.mask_known = true;
  c.key = rule.id;
  c.key.push_back('\0');
  c.key.append(m);
  c.validated = valid;
  c.corroborated = corroborated;
  c.demoted = Demoted(text, start, end);
  c.low_spec = rule.low_specificity;
  c.from_pack = rule.from_pack;
  return c;
}

std::vector<Candidate> ScanPiiRules(const std::vector<PiiRule>& rules, std::string_view text) {
  std::vector<Candidate> out;
  // Windows are computed on first need and shared by every rule of the anchor.
  std::array<std::optional<std::vector<Window>>, 4> windows;
  std::size_t pack_evaluated = 0;
  for (const PiiRule& rule : rules) {
    if (rule.re == nullptr || !rule.re->ok()) continue;
    auto& w = windows[static_cast<std::size_t>(rule.anchor)];
    if (!w) w = WindowsOf(rule.anchor, text);
    const std::size_t limit = rule.from_pack ? kPackMatchesPerRule : static_cast<std::size_t>(-1);
    for (const Window& win : *w) {
      const std::string_view piece = text.substr(win.start, win.end - win.start);
      ForEachMatch(*rule.re, piece, limit, [&](std::size_t s, std::size_t e) {
        if (rule.from_pack) {
          if (pack_evaluated >= kPackMatchesPerScan) return false;
          ++pack_evaluated;
        }
        if (auto c = EvalPiiCandidate(rule, text, win.start + s, win.start + e)) out.push_back(std::move(*c));
        return true;
      });
    }
  }
  return out;
}

std::vector<Candidate> Engine::ScanPii(std::string_view text) const { return ScanPiiRules(pii_, text); }

}  // namespace tovra::classify
