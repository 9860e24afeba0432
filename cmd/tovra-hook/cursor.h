// The Cursor path: one hook event of Cursor's agent on standard input,
// answered with Cursor's JSON permission object; the exit code is always 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tovra-hook/hook_process.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

inline constexpr std::string_view kCursorDenyFallback = "{\"permission\":\"deny\"}";

std::optional<hookwire::Event> CursorToHookEvent(const HookProcess& proc, std::string_view input,
                                                 std::string_view pid_scope);

hookwire::Verdict CursorRefuseAsk(const hookwire::Verdict& v);
void ApplyCursorVerdict(const HookProcess& proc, const hookwire::Verdict& v);
std::string CursorDenyFrame(const hookwire::Verdict& v);
std::string CursorUserMessage(const hookwire::Verdict& v);

std::pair<std::string, std::int64_t> SplitGenerationID(std::string_view id);
struct CursorToolOutput {
  std::string text;
  std::optional<std::int64_t> exit_code;
  bool present = false;
};
CursorToolOutput ParseCursorToolOutput(std::string_view raw);
std::string McpToolName(std::string_view name);
std::optional<std::string> UnwrapJSONString(std::string_view raw);
std::string McpResultText(std::string_view raw);
// Empty for an empty path, else the path made absolute against cwd and home
// with its links resolved (paths::MakeAbsolute).
std::vector<std::string> Canonicalize(const std::string& path, std::string_view cwd, std::string_view home);

// The whole path; always 0.
int RunCursor(const HookProcess& proc, std::string_view socket);

}  // namespace tovra::hook
