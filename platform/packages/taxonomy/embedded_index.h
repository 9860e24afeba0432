// The bytes of the two technique index files, as the build embeds them
// from data/ (generated source; see CMakeLists.txt).
#pragma once

#include <string_view>

namespace tovra::taxonomy::embedded {

std::string_view AttackEnterprise();
std::string_view Atlas();

}  // namespace tovra::taxonomy::embedded
