// The server anchor: the cloud's own record of the machine's public-key
// bindings (GET /v1/machines/{id}/pubkeys), which the local log cannot forge,
// and its comparison with the local handoff rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/lineage.h"
#include "internal/audit/verify.h"
#include "internal/errors/error.h"

namespace tovra::audit {

// One binding of the anchor. created_at and retired_at are read but not compared.
struct AnchorBinding {
  std::string id;
  std::string pubkey;
  std::optional<std::string> rotated_from_binding_id;
  std::string created_at;
  std::optional<std::string> retired_at;
  bool operator==(const AnchorBinding&) const = default;
};

// Accepts {"pubkeys":[...]} (an empty array counts) or a bare array of
// bindings (JSON null is an empty list). Member names match without regard to
// case; unknown members are ignored. Error:
// "anchor export is neither a {"pubkeys":[…]} envelope nor a JSON array: <cause>".
Result<std::vector<AnchorBinding>> ParseAnchorExport(std::string_view bytes);

// Compares each local handoff (in chain order) with the anchor: every
// disagreement sets lineage_mismatch and adds a "LINEAGE ANCHOR MISMATCH: "
// problem; lineage_anchored becomes "false" or "true" (also for no handoffs).
// Never fails.
void CheckLineageAnchor(VerifyResult& r, std::span<const LineageHandoff> handoffs,
                        std::span<const AnchorBinding> bindings);

}  // namespace tovra::audit
