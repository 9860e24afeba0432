// Which finding of a pack evaluation speaks for a hook frame, and which
// findings bind (hold or block the call). Pure functions over one
// evaluation result.
#pragma once

#include <string>
#include <vector>

#include "internal/packwire/eval.h"

namespace tovra::packlife {

struct PickedFinding {
  packwire::Finding finding;
  bool enforce = false;
  bool expired = false;
};

// A finding binds when the held pack is signed, its disposition is
// "would_block" or "would_ask", its effective mode is "enforce" (an
// inherited finding's own rule mode, any other the pack's), the result is
// not expired, and the tenant enforces packs or the finding is inherited.
bool FindingBinds(bool is_signed, bool tenant_enforce, const packwire::EvalResult& result,
                  const packwire::Finding& finding);

// The best finding: binding beats non-binding, then severity, then the one
// without script-file evidence, then the smaller rule id by bytes. Needs at
// least one finding. enforce and expired look only at the signed flag, the
// best finding's effective mode and the result's expiry.
PickedFinding PickPackFinding(bool is_signed, bool tenant_enforce, const packwire::EvalResult& result);

// The matched-on lists of every binding finding, in the result's order.
std::vector<std::vector<std::string>> HoldFindingsMatchedOn(bool is_signed, bool tenant_enforce,
                                                            const packwire::EvalResult& result);

}  // namespace tovra::packlife
