// The strict-key pass of pack decoding: one streaming pass over a body's
// JSON tokens that refuses a key given twice in one object and a key that
// differs from a known field name only by letter case, at every depth. The
// JSON facility reading the pack would otherwise keep the last duplicate or
// bind the variant, so the body would mean two things.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/errors/error.h"

namespace tovra::packwire {

using NameSet = std::unordered_set<std::string>;

// Every JSON key of every pack record (67 names), derived once, on first use,
// from the record declarations; shared read-only afterwards.
const NameSet& KnownPackFieldNames();

// The pass against KnownPackFieldNames.
Status CheckStrictKeys(std::string_view body);

// The pass against the caller's names. Syntax errors end the pass and accept
// (the decode reports them); nesting deeper than the JSON reader's limit is
// refused with the reader's depth error (json::kErrTooDeep), so one frame per
// open container never grows past that limit.
Status CheckStrictKeysAgainst(std::string_view body, const NameSet& known);

namespace internal {

// The pass, also telling where the body's first JSON value ends (npos when
// it does not end well-formed): DecodePack reads that value alone and refuses
// whatever non-space follows it.
Status ScanStrictKeys(std::string_view body, const NameSet& known, std::size_t* first_value_end);

// Unicode simple case folding of each code point (utf8proc); a code point
// whose only folding is to several code points stays as it is.
std::string SimpleFold(std::string_view text);

}  // namespace internal
}  // namespace tovra::packwire
