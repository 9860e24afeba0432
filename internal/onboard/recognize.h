// Questions every writer, repairer and coverage probe asks about a command
// found in an agent's hook settings: does it reach the hook program, is it a
// direct invocation, and can the hook program's verdict get back to the
// agent through it. All checks are pure (a wrapper script is read, never
// changed) and answer no rather than fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/json/document.h"
#include "internal/onboard/result.h"
#include "internal/onboard/settings_json.h"

namespace tovra::onboard {

// The most of a wrapper script that is examined; a script this long or
// longer never counts as carrying the verdict.
inline constexpr size_t kWrapperScriptReadCap = 65536;

// The command runs the hook program, directly or through a wrapper script
// (an absolute path as its first field).
bool CommandReachesTovraHook(std::string_view command);
// The command runs the hook program with --enforce on a line whose output
// and exit status reach the agent.
bool CommandCarriesVerdict(std::string_view command);
// Some line of text runs the hook program without discarding its verdict.
bool HookLineCarriesVerdict(std::string_view text);
// The command's program word is the hook program itself.
bool CommandIsDirectTovraHook(std::string_view command);
std::string FirstCommandToken(std::string_view command);
// "tovra-hook" or "tovra-hook.exe" after the last "/" or "\" (case-sensitive).
bool IsTovraHookBaseName(std::string_view token);

// Over the value of one event in a Claude-style "hooks" object (a list of
// groups, each with a "hooks" list of entries): some entry reaches the hook
// program, respectively carries its verdict. Other shapes answer false.
bool ClaudeHookInvokesTovraHook(const json::Value& event);
bool ClaudeHookCanCarryAVerdict(const json::Value& event);
// The same over the editable form the writers change.
bool ClaudeHookInvokesTovraHook(const JNode& event);
bool ClaudeHookCanCarryAVerdict(const JNode& event);

// The path, following links, is a regular file.
bool HookBinaryUsable(std::string_view path);
// When the hook program is not usable, every result that had the hook lane
// loses it and reports all its registered events missing.
void ApplyHookBinaryGate(std::vector<OnboardResult>& results, bool usable);

// Cursor's command-line shapes, shared with the Cursor rules.
namespace patterns {
bool FunctionHeader(std::string_view word);
bool CaseLabel(std::string_view word);
bool SubstitutionOpener(std::string_view text);
// Replaces every substitution opener in text with a space.
void BlankSubstitutionOpeners(std::string* text);
bool HookCaptured(std::string_view text);
bool StderrMerged(std::string_view text);
bool Backgrounded(std::string_view text);
bool ExecRedirect(std::string_view text);
bool StdoutRedirect(std::string_view text);
bool ExitZeroLine(std::string_view text);
bool SwallowedExit(std::string_view text);
bool HookPiped(std::string_view text);
}  // namespace patterns

}  // namespace tovra::onboard
