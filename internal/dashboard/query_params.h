// Reading the local API's query parameters: the first value of a name, and
// decimal numbers where a missing or unparsable value counts as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dashboard/http.h"

namespace tovra::dashboard {

// The first value of the parameter; empty when absent.
std::string QueryValue(const Request& req, std::string_view name);
// The first value as a decimal integer (an optional sign, then digits only);
// 0 when absent, unparsable or out of range.
std::int64_t QueryInt(const Request& req, std::string_view name);

}  // namespace tovra::dashboard
