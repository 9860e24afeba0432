// The self-test of an adopted pack: for every rule, the event that rule is
// written for is synthesised and the rule's own matchers run over it
// through each lane by which such an event reaches the evaluator, so that a
// well-formed pack that protects nothing shows at once. Pure: reads only
// the pack, touches no file and no clock, never fails.
#pragma once

#include <string>
#include <vector>

#include "internal/packwire/context.h"
#include "internal/packwire/kernel.h"
#include "internal/packwire/pack.h"
#include "internal/packwire/verdict.h"

namespace tovra::packwire {

inline constexpr std::string_view kSelfTestLabel = "tovra-pack-selftest";
inline constexpr std::string_view kSelfTestHome = "/tovra-pack-selftest-home";
inline constexpr std::string_view kSelfTestExecDir = "/tovra-pack-selftest/bin/";
inline constexpr std::string_view kLaneDeclaredCommand = "declared-command";
inline constexpr std::string_view kLaneToolInput = "tool_input (MCP, NotebookEdit, Bash with no declared command)";

// JSON: "rules", "live", "dead", "unsynthesisable", "blind", "unrealistic"
// (lists left out when empty), "kernel", "rule_never_fires_mixed_kinds"
// (left out when 0), "mixed_kinds" (left out when empty). Every list holds
// at most 20 entries and then "(+N more)".
struct SelfTestResult {
  int rules = 0;
  int live = 0;
  std::vector<std::string> dead;
  std::vector<std::string> unsynthesisable;
  std::vector<std::string> blind;        // "<id>: cannot fire via <lane>, <lane>"
  std::vector<std::string> unrealistic;  // "<id>: <reason>"
  KernelSelfTestResult kernel;
  int never_fires_mixed_kinds = 0;
  std::vector<std::string> mixed_kinds;

  Verdict GetVerdict() const;
  bool Healthy() const { return GetVerdict() == kVerdictArmed; }
  std::string ToJSON() const;
};

SelfTestResult SelfTest(const Pack& pack);

struct SynthLane {
  std::string name;
  Event event;
};
// The lanes of a rule's synthesised event; none when it cannot be made.
std::vector<SynthLane> SynthesizeEvents(const Match& match);
bool SynthesizeEvent(const Match& match, Event* out);
// Why no real event carries the event's paths; empty when one can.
std::string Unrealistic(const Event& event);

}  // namespace tovra::packwire
