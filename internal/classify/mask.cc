#include "internal/classify/mask.h"

#include <algorithm>
#include <set>

#include "internal/classify/engine.h"

namespace tovra::classify {
namespace {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view rule;
};

struct MaskedValue {
  std::string value;
  std::string_view rule;
};

// Replaces every non-overlapping occurrence of needle in text; the count.
int ReplaceAll(std::string& text, std::string_view needle, std::string_view with) {
  int n = 0;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + needle.size();
    ++n;
  }
  if (n == 0) return 0;
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return n;
}

}  // namespace

std::string SanitizeRuleID(std::string_view rule_id) {
  if (rule_id.empty()) return "unknown";
  std::string out;
  for (char c : rule_id) {
    if (out.size() >= kMaxMarkerRule) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '-') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  return out;
}

std::string MaskToken(std::string_view rule_id) {
  std::string t(kMaskMarkerPrefix);
  t += SanitizeRuleID(rule_id);
  t.push_back(']');
  return t;
}

MaskOutcome MaskCandidates(std::string_view text, const std::vector<Candidate>& candidates) {
  std::vector<Span> spans;
  int unlocatable = 0;
  for (const Candidate& c : candidates) {
    if (!IsSecretRule(c.rule, c.klass)) continue;
    if (!c.mask_known) {
      ++unlocatable;
      continue;
    }
    if (c.mask_spans.empty()) {
      AddMaskZeroWidthCandidate();
      continue;
    }
    for (const Range& r : c.mask_spans) {
      if (r.start >= r.end || r.end > text.size()) {
        ++unlocatable;
        continue;
      }
      spans.push_back(Span{r.start, r.end, c.rule});
    }
  }
  if (unlocatable > 0) return MaskOutcome{std::string(kRedactionMarker), 0, unlocatable};
  if (spans.empty()) return MaskOutcome{std::string(text), 0, 0};

  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  // Touching ranges merge; a merged range keeps the rule of the one that opened it.
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }

  MaskOutcome out;
  std::vector<MaskedValue> values;
  std::size_t prev = 0;
  for (const Span& s : merged) {
    out.text.append(text.substr(prev, s.start - prev));
    out.text += MaskToken(s.rule);
    values.push_back(MaskedValue{std::string(text.substr(s.start, s.end - s.start)), s.rule});
    prev = s.end;
  }
  out.text.append(text.substr(prev));
  out.replacements = static_cast<int>(merged.size());

  // Other copies of a found secret that no rule matched by themselves (say, a
  // second copy without the context the rule needs) go too.
  std::stable_sort(values.begin(), values.end(),
                   [](const MaskedValue& a, const MaskedValue& b) { return a.value.size() > b.value.size(); });
  std::set<std::string_view> handled;
  for (const MaskedValue& v : values) {
    if (v.value.size() < kMinRepeatedCopy) continue;
    if (!handled.insert(v.value).second) continue;
    out.replacements += ReplaceAll(out.text, v.value, MaskToken(v.rule));
  }
  return out;
}

MaskedScan Engine::ScanAndMask(std::string_view text) const {
  ScanOutcome scan = ScanCandidates(text);
  MaskedScan m;
  m.content = std::string(text);
  m.findings = std::move(scan.findings);
  m.total = scan.total;
  if (!scan.candidates.empty()) {
    MaskOutcome mo = MaskCandidates(text, scan.candidates);
    m.content = std::move(mo.text);
    m.masked = mo.replacements;
    m.unlocatable = mo.unlocatable;
    m.failed_closed = mo.unlocatable > 0;
  }
  return m;
}

}  // namespace tovra::classify
