// The match class of a held finding, as the held-outcome report groups it.
#pragma once

#include <string>

#include "internal/cloud/enforcement_result.h"

namespace tovra::approval::runtime {

// "script_file", "opaque", "dyn", "literal" or empty.
std::string HoldMatchClass(const cloud::EnforcementResult& res);

}  // namespace tovra::approval::runtime
