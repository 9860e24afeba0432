// Grok Build: a hooks file of the writer's own, <GROK_HOME or ~/.grok>/hooks/
// tovra.json, running the hook program in its Claude mode. Its hook contract
// was measured on macOS only: elsewhere the agent is detected and reported,
// and nothing is read, written or expected.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/onboard/result.h"

namespace tovra::shipwriters {

std::string GrokBuildHome(std::string_view home);
std::string GrokBuildHooksPath(std::string_view home);
bool GrokBuildSupports(std::string_view os);
std::string GrokBuildUnmeasuredNote(std::string_view os);
std::string GrokBuildRender(std::string_view program);
onboard::LaneCoverage GrokBuildCoverage(std::string_view bytes);

onboard::OnboardResult WriteGrokBuildHooks(std::string_view home, std::string_view os, bool dry_run);
void RepairGrokBuildHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out);
void RegisterGrokBuild(std::string_view os);

}  // namespace tovra::shipwriters
