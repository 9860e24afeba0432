// The process-wide cache of "frameworks" label texts, one entry per
// catalogued key: added, never changed or removed (tests empty it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::taxonomy::internal {

std::optional<std::string> CachedLabel(std::string_view key);
void StoreLabel(std::string_view key, std::string text);
std::size_t LabelCacheSize();
void ClearLabelCache();

}  // namespace tovra::taxonomy::internal
