// The process-wide cache of "frameworks" label texts, one entry per
// catalogued key: added, never changed or removed (tests empty it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::taxonomy::internal {

// Copies the cached text of the key into *out (reusing its room); false
// when the key has no entry.
bool CachedLabel(std::string_view key, std::string* out);
void StoreLabel(std::string_view key, std::string text);
std::size_t LabelCacheSize();
void ClearLabelCache();

}  // namespace tovra::taxonomy::internal
