#include "internal/cloud/event.h"

#include <array>
#include <string>

#include <utf8proc.h>

#include "internal/textfmt/utf8.h"

namespace tovra::cloud {
namespace {

bool IsLetterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

struct Reserved {
  std::string_view normalised;
  std::string_view key;
};

constexpr std::array<Reserved, 4> kReserved{{
    {"origin", "origin"},
    {"workloadid", "workload_id"},
    {"runid", "run_id"},
    {"machineid", "machine_id"},
}};

}  // namespace

bool Alertable(const TovraEvent& e) {
  if (e.action_type == "DIVERGENCE_DETECTED" || e.decision == "BLOCK") return true;
  return e.risk_score.has_value() && e.risk_score->composite > 0;
}

std::string_view ReservedLabelKey(std::string_view key) {
  // The longest normalised reserved key has 10 bytes; anything longer once
  // normalised names none, so the walk stops early on long keys.
  std::string norm;
  while (!key.empty()) {
    const textfmt::DecodedRune d = textfmt::DecodeRune(key);
    key.remove_prefix(d.size);
    if (!d.valid) continue;
    const char32_t lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    if (!IsLetterOrDigit(lower)) continue;
    textfmt::AppendUTF8(norm, lower);
    if (norm.size() > 10) return {};
  }
  for (const Reserved& r : kReserved) {
    if (norm == r.normalised) return r.key;
  }
  return {};
}

}  // namespace tovra::cloud
