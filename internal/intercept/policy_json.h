// The policy record in its JSON form: its keys in record order, the ones
// marked "omitted when empty" left out when zero, false, empty or absent, a
// list that the file did not give written as null. The forward proxy's audit
// rows carry the SHA-256 of this form canonicalised (PolicyCanonicalMap), so
// every byte here is part of the row format.
#pragma once

#include <string>

#include "internal/crypto/canonical_sign.h"
#include "internal/errors/error.h"
#include "internal/intercept/policy.h"

namespace tovra::intercept {

std::string PolicyJSON(const PolicyConfig& p);

// The record's JSON form read back as the canonical map the audit rows hash.
Result<crypto::CanonicalMap> PolicyCanonicalMap(const PolicyConfig& p);

// 64 lowercase hex digits: the SHA-256 of the canonical text of that map, the
// policy hash of audit rows.
Result<std::string> PolicyDigest(const PolicyConfig& p);

}  // namespace tovra::intercept
