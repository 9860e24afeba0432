// Test support: texts placed into JSON inputs that tests write.
#pragma once

#include <string>
#include <string_view>

namespace tovra::testutil {

// s as a JSON string, quotes included, escaped as the product's writer does.
std::string JSONString(std::string_view s);

}  // namespace tovra::testutil
