// Symlink-resolved forms of the paths named in a tool call's arguments. A
// caller adds them (AugmentArgsWithResolvedPaths) before scoring, so the
// credential-path check sees where a harmless-looking link really leads; the
// remote scorer strips them again before the arguments leave.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/json/document.h"

namespace tovra::risk {

inline constexpr std::string_view kResolvedPathsKey = "_resolved_paths";
// The largest arguments text that is augmented or examined for paths.
inline constexpr std::size_t kMaxPathArgsBytes = 65536;

// Calls fn for every string under a path key ("file_path", "path",
// "filepath", "filename", "file", "notebook_path", "source", "destination",
// "target", each also with an "s"), objects walked to depth 6, values under
// other keys descended into to depth 5 (the top-level object is depth 0).
void WalkPathValues(const json::Value& object, const std::function<void(std::string_view, int)>& fn,
                    int depth = 0);

// The arguments with "_resolved_paths" added: each path value's symlink-free
// form (relative paths against the working folder) that differs from the
// path itself, in walk order, without duplicates, members re-encoded sorted.
// Anything unusable (not an object, too large, already augmented, nothing
// resolved differently) comes back unchanged. Never fails.
std::string AugmentArgsWithResolvedPaths(std::string_view args);

// The arguments without "_resolved_paths": the input byte for byte when the
// key is absent, "{}" for an empty or non-object text.
std::string StripResolvedPaths(std::string_view args);

// Whether resolved names the same path as path lexically (also when resolved
// is path under "/private").
bool SameResolvedPath(std::string_view path, std::string_view resolved);

}  // namespace tovra::risk
