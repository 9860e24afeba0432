// The rows of the ship-writer table: each agent's onboard (plain
// onboarding) and repair (rewrites stale own entries, prints one line).
#pragma once

#include <iosfwd>
#include <string_view>

#include "internal/onboard/result.h"
#include "internal/shipwriters/json_groups.h"

namespace tovra::shipwriters {

#define TOVRA_SHIP_ROW(Name)                                                                            \
  OnboardResult Onboard##Name(std::string_view home, std::string_view os, bool dry_run);               \
  void Repair##Name##Hooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out)

TOVRA_SHIP_ROW(Codebuddy);
TOVRA_SHIP_ROW(GrokCLI);
TOVRA_SHIP_ROW(LettaCode);
TOVRA_SHIP_ROW(QwenCode);

#undef TOVRA_SHIP_ROW

// The JSON hook-group members, for their tests.
const JsonMember& CodebuddyMember();
const JsonMember& QwenCodeMember();
const JsonMember& LettaMember();
const JsonMember& GrokCLIMember();

// Letta Code's npm installation folder, or empty.
std::string LettaNpmInstall(std::string_view home);
// Grok CLI: the command the verdict is judged on (a two-word "sh <script>"
// gives the script's text).
std::string GrokCLIEffectiveCommand(std::string_view command);
// Qwen Code: a timeout of 1000 or more is milliseconds.
double QwenCodeTimeoutSeconds(double timeout);

}  // namespace tovra::shipwriters
