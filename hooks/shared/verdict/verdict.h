// The decision kit's own copy of the daemon's answer to one hook event.
#pragma once

#include <string>
#include <vector>

namespace tovra::verdict {

inline constexpr std::string_view kDefaultReason = "action not authorized by the session's compiled intent scope";

struct Verdict {
  int version = 0;
  std::string mode;
  std::string decision;
  std::vector<std::string> reasons;
  std::string message;

  // Version 1, mode "enforce", decision "deny" (exact comparisons).
  bool ShouldBlock() const;
  // Version 1, mode "enforce", decision "ask".
  bool ShouldAsk() const;
  // The trimmed message (or the default reason), followed by " [reasons]"
  // when the joined reasons are not already in it.
  std::string Reason() const;
};

}  // namespace tovra::verdict
