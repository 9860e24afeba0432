// DecodePack: the only way a pack body becomes a Pack. A body is accepted
// only when it has exactly one reading: valid UTF-8, no key twice in one
// object, no key that differs from a field only by case, no unknown key,
// nothing but white space after the one JSON value, the schema
// "tovra.pack.v1"; then the validation passes run in order and the first one
// with problems refuses the pack with all of them, joined by "; ".
//
// Every refusal is an error whose text begins "packwire: " and names the key,
// rule, field and index at fault. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "internal/errors/error.h"
#include "internal/packwire/pack.h"

namespace tovra::packwire {

Result<Pack> DecodePack(std::string_view body);

}  // namespace tovra::packwire
