// The rows of the ship-writer table: each agent's onboard (plain
// onboarding) and repair (rewrites stale own entries, prints one line).
#pragma once

#include <iosfwd>
#include <string_view>

#include "internal/onboard/result.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/toml_family.h"
#include "internal/yamlhooks/hooks.h"

namespace tovra::shipwriters {

#define TOVRA_SHIP_ROW(Name)                                                                            \
  OnboardResult Onboard##Name(std::string_view home, std::string_view os, bool dry_run);               \
  void Repair##Name##Hooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out)

TOVRA_SHIP_ROW(Codebuddy);
TOVRA_SHIP_ROW(Codewhale);
TOVRA_SHIP_ROW(CopilotCLI);
TOVRA_SHIP_ROW(GrokCLI);
TOVRA_SHIP_ROW(HermesAgent);
TOVRA_SHIP_ROW(KimiCode);
TOVRA_SHIP_ROW(LettaCode);
TOVRA_SHIP_ROW(MistralVibe);
TOVRA_SHIP_ROW(Openhands);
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
// Copilot CLI's hooks file and its parts.
std::string CopilotHome(std::string_view home);
std::string CopilotHooksPath(std::string_view home);
JNode CopilotEntry(std::string_view program);
bool CopilotEntryReachesTovraHook(const JNode& entry);
// Judged on the "bash" command, the one this build's agent runs.
bool CopilotEntryCarriesVerdict(const JNode& entry);
bool MergeCopilotHooks(JObject& doc, const JNode& ship, bool upgrade);
onboard::LaneCoverage CopilotCoverage(std::string_view bytes, std::string_view os);

// OpenHands' user file and its parts.
std::string OpenhandsConfigPath(std::string_view home);
// The workspace's own hooks file, or empty when it would be the user file.
std::string OpenhandsProjectPath(std::string_view home);
JObject OpenhandsShipDoc(std::string_view program);
// Success when the document holds nothing but the hook program's groups;
// else the reason.
Status OpenhandsDocIsOurs(const JObject& doc);
Result<bool> MergeOpenhandsHooks(JObject& doc, std::string_view program, bool upgrade);
onboard::LaneCoverage OpenhandsCoverage(std::string_view bytes, std::string_view os, const std::string& project);

// Hermes Agent's entry, merge and coverage.
yamlhooks::Entry HermesShipEntry(std::string_view event, std::string_view program);
Result<std::pair<std::string, bool>> MergeHermesHooks(std::string_view bytes, std::string_view program, bool upgrade);
onboard::LaneCoverage HermesCoverage(std::string_view bytes, std::string_view os, const std::string& managed);

// CodeWhale's command, whole file, merge, managed shadow and coverage.
std::pair<std::string, std::string> CodewhaleSplitFirstWord(std::string_view text);
std::string CodewhaleHookCommand(std::string_view program, std::string_view event);
std::string CodewhaleShipFile(std::string_view program);
Result<std::pair<std::string, bool>> MergeCodewhaleHooks(std::string_view bytes, std::string_view program,
                                                         bool upgrade);
// The shadow message, or empty when the managed configuration leaves the
// user file in force.
std::string CodewhaleManagedShadow(const std::string& managed);
std::string CodewhaleManagedPath(std::string_view home, std::string_view os, std::string_view settings);
onboard::LaneCoverage CodewhaleCoverage(std::string_view bytes, std::string_view os, const std::string& managed);

// The TOML members and their parts.
const TomlMember& VibeMember();
const TomlMember& KimiMember();
tomltables::Table VibeShipTable(std::string_view event, std::string_view program);
tomltables::Table KimiShipTable(std::string_view program);
bool VibeTableCarriesVerdict(const tomltables::Table& t);
bool KimiTableCarriesVerdict(const tomltables::Table& t);
Result<std::pair<std::string, bool>> MergeVibeHooks(std::string_view bytes, std::string_view program, bool upgrade);
Result<std::pair<std::string, bool>> MergeKimiHooks(std::string_view bytes, std::string_view program, bool upgrade);
onboard::LaneCoverage VibeCoverage(std::string_view bytes, std::string_view os);
onboard::LaneCoverage KimiCoverage(std::string_view bytes, std::string_view os);

// Qwen Code: a timeout of 1000 or more is milliseconds.
double QwenCodeTimeoutSeconds(double timeout);

}  // namespace tovra::shipwriters
