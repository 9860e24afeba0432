#include "internal/packlife/finding.h"

#include <algorithm>

#include "internal/packwire/script_file.h"
#include "internal/packwire/words.h"

namespace tovra::packlife {
namespace {

bool HasScriptFileEvidence(const packwire::Finding& f) {
  return std::any_of(f.matched_on.begin(), f.matched_on.end(),
                     [](const std::string& tag) { return packwire::IsScriptFileMatch(tag); });
}

}  // namespace

bool FindingBinds(bool is_signed, bool tenant_enforce, const packwire::EvalResult& result,
                  const packwire::Finding& finding) {
  if (!is_signed) return false;
  if (finding.disposition != packwire::kDispositionWouldBlock && finding.disposition != packwire::kDispositionWouldAsk) {
    return false;
  }
  if (!packwire::FindingGate(result, finding).Open()) return false;
  return tenant_enforce || finding.inherited;
}

PickedFinding PickPackFinding(bool is_signed, bool tenant_enforce, const packwire::EvalResult& result) {
  const packwire::Finding* best = &result.findings.front();
  bool best_binds = FindingBinds(is_signed, tenant_enforce, result, *best);
  for (std::size_t i = 1; i < result.findings.size(); ++i) {
    const packwire::Finding& f = result.findings[i];
    const bool f_binds = FindingBinds(is_signed, tenant_enforce, result, f);
    bool replace = false;
    if (f_binds != best_binds) {
      replace = f_binds;
    } else {
      const int fs = packwire::Severity(f.disposition);
      const int bs = packwire::Severity(best->disposition);
      if (fs != bs) {
        replace = fs > bs;
      } else {
        const bool f_script = HasScriptFileEvidence(f);
        const bool b_script = HasScriptFileEvidence(*best);
        if (f_script != b_script) {
          replace = b_script;
        } else {
          replace = f.rule_id < best->rule_id;
        }
      }
    }
    if (replace) {
      best = &f;
      best_binds = f_binds;
    }
  }
  PickedFinding out;
  out.finding = *best;
  out.enforce = is_signed && packwire::FindingGate(result, *best).enforce;
  out.expired = is_signed && result.expired;
  return out;
}

std::vector<std::vector<std::string>> HoldFindingsMatchedOn(bool is_signed, bool tenant_enforce,
                                                            const packwire::EvalResult& result) {
  std::vector<std::vector<std::string>> out;
  for (const packwire::Finding& f : result.findings) {
    if (FindingBinds(is_signed, tenant_enforce, result, f)) out.push_back(f.matched_on);
  }
  return out;
}

}  // namespace tovra::packlife
