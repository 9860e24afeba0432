// The strict reading of signed JSON from the control plane: one flat object
// of known lower-case keys, no duplicates or case variants, text or number
// values only, nothing but white space after it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::approval::remotedecision {

inline constexpr Sentinel kErrMalformed{"remotedecision: malformed decision"};

// "<kErrMalformed>: <detail>".
Error Malformed(std::string_view detail);

struct FlatMember {
  std::string key;
  bool is_string = false;
  std::string text;  // the decoded string, or the number literal as written
};

// The key walk over the allowed keys; the error is the bare detail text.
Result<std::vector<FlatMember>> WalkFlatObject(std::string_view in, std::span<const std::string_view> allowed);

// Record decoding of walked members with unknown keys refused; errors carry
// the decoder's words (e.g. `json: unknown field "x"`).
Status RequireKnown(const std::vector<FlatMember>& members, std::span<const std::string_view> allowed);
Result<std::string> StringField(const FlatMember& m, std::string_view record);
Result<int64_t> IntField(const FlatMember& m, std::string_view record, std::string_view type_name);

// Equal length and every byte equal, visiting every byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tovra::approval::remotedecision
