// The property every body must keep, shared by the DecodePack fuzz target
// and its replay test: decoding returns (no crash, no hang), a refusal
// begins "packwire: ", an accepted pack decodes the same way twice and has
// the schema, and the predicates over it return. Returns "" when the
// property holds, else what broke.
#pragma once

#include <string>
#include <string_view>

#include "internal/packwire/decode.h"
#include "internal/packwire/strict_keys.h"
#include "internal/packwire/tiers.h"

namespace tovra::packwire {

inline std::string CheckDecodeProperty(std::string_view body) {
  (void)CheckStrictKeys(body);
  auto pack = DecodePack(body);
  if (!pack) {
    if (!pack.error().Text().starts_with("packwire: ")) return "refusal without the prefix: " + pack.error().Text();
    return "";
  }
  if (pack->schema != kSchema) return "accepted another schema";
  auto again = DecodePack(body);
  if (!again || !(*again == *pack)) return "a second decode differs";
  (void)IsTier1Body(body, *pack);
  (void)MixedKindRules(*pack);
  (void)pack->ContainerOrDefault();
  return "";
}

}  // namespace tovra::packwire
