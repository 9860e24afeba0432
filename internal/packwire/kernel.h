// Which blocking rules of a pack the kernel lane could enforce: a rule is
// lowerable only when it blocks and rests on path matchers alone, with
// selectors that are anchored, specific and clear of the product's own
// folders (the kernel sees file opens, executions and connections, never
// tool names or command text, and must not be handed selectors that would
// block whole system areas). Pure functions; none fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/pack.h"
#include "internal/packwire/verdict.h"

namespace tovra::packwire {

struct KernelKinds {
  bool tool = false;
  bool arg = false;
  bool command = false;
  bool url_host = false;
  bool words = false;
  bool tool_type = false;
  bool path = false;
  bool exec = false;
  bool exec_binary = false;
  bool exec_argv = false;
  bool net_host = false;

  bool HookOnly() const { return !path && !exec && !net_host; }
  bool ArgvWithoutBinary() const { return exec_argv && !exec_binary; }
};
KernelKinds KernelKindsOf(const Match& match);

struct KernelLowering {
  bool lowerable = false;
  std::vector<std::string> reasons;  // empty exactly when lowerable
};
KernelLowering KernelLowerable(const Rule& rule);

// JSON: "blocking", "lowered", "refused_count", "refused" (left out when
// empty).
struct KernelSelfTestResult {
  int blocking = 0;
  int lowered = 0;
  int refused_count = 0;
  // "<id>: <reason,reason>", sorted, at most 20 and then "(+N more)".
  std::vector<std::string> refused;

  Verdict GetVerdict() const;
  bool Healthy() const { return GetVerdict() == kVerdictArmed; }
  std::string ToJSON() const;
  bool operator==(const KernelSelfTestResult&) const = default;
};
KernelSelfTestResult KernelSelfTest(const Pack& pack);

// The path operations, on patterns and selectors.
std::string KernelNormalize(std::string_view text);
std::vector<std::string> KernelSegments(std::string_view text);
bool KernelSuffixAnchorable(std::string_view suffix);
bool KernelHasTraversalSegment(std::string_view pattern);
bool KernelSelectorTooBroad(std::string_view selector);
bool KernelSelectorTouchesTovra(std::string_view selector);
bool KernelSuffixTouchesTovra(std::string_view suffix);

// Sorts nothing: keeps the first 20 entries and adds "(+N more)" for the
// rest.
void CutToTwenty(std::vector<std::string>& entries);

}  // namespace tovra::packwire
