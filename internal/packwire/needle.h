// The needle of a held rule: which single pattern of which matcher kind
// made the rule fire on an event, so that an approval prompt can show the
// very path prefix, host suffix or command fragment. Pure.
#pragma once

#include <string>

#include "internal/packwire/context.h"
#include "internal/packwire/pack.h"

namespace tovra::packwire {

struct NeedleResult {
  std::string kind;
  std::string pattern;  // as written in the rule
  bool found = false;
  bool operator==(const NeedleResult&) const = default;
};

// Not found when the match does not match the event; otherwise the first
// pattern that matches alone, lane by lane, or kind "tool" with no pattern
// when only matchers without a lane fired.
NeedleResult Needle(const Match& match, const Event& event);

}  // namespace tovra::packwire
