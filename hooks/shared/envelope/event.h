// The hook envelope: what an agent's adapter makes of one hook payload, in
// the hook wire event's own terms, before the hook program turns it into a
// frame. The helpers here are the building blocks every adapter shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/shared/manifest/envelope_names.h"

namespace tovra::envelope {

using manifest::Phase;
using manifest::ParsePhase;
using manifest::PhaseString;
using manifest::ReservedNamespace;
using manifest::AcceptedByDaemon;

// "none", "paths", "command", "shape"; any other word acts as "shape".
using Extractor = std::string;

struct Event {
  std::string version;           // "v"
  std::string platform;          // "platform"
  std::string session_id;        // "session_id"
  std::int64_t parent_pid = 0;   // "parent_pid"
  std::int64_t self_pid = 0;     // "self_pid"
  std::chrono::system_clock::time_point ts{};  // "ts", UTC
  std::string tool_name;         // "tool_name"
  std::string tool_input;        // "tool_input", raw JSON; empty: none
  std::vector<std::string> canonical_paths;
  std::string declared_command;
  std::string cwd;
  std::string project_dir;
  std::string user;
  std::string decision;          // "allow" unless the call failed
  std::string block_reason;
  std::string phase;             // "pre", "post" or empty
  std::string pid_scope;         // "host" or "container"
  std::string tool_use_id;
  std::string generation_id;
  std::int64_t turn_index = 0;
  std::string tool_output;
  std::optional<std::int64_t> exit_code;  // absent and 0 differ
  std::int64_t duration_ms = 0;
  std::string model;
  std::string model_id;
  std::string agent_text;
  std::string user_prompt;
  std::string transcript_path;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string error_message;
  std::string failure_type;
  bool is_interrupt = false;
  std::string edit_diff;         // raw JSON; empty: none
  std::string kind;              // "tool" or "narrative"
  bool args_unavailable = false;
  std::string args_unavailable_reason;
  std::int64_t hold_budget_ms = 0;

  bool operator==(const Event&) const = default;
};

// Version "1", decision "allow", the platform, the anchor's pids and scope,
// the time in UTC; every other field empty.
Event New(std::string_view platform, std::int64_t parent_pid, std::int64_t self_pid, std::string_view pid_scope,
          std::chrono::system_clock::time_point now);

// "MCP:" + name for a name in a reserved namespace, else the name.
std::string SafeToolName(std::string_view name);

// The bytes when they are non-empty valid JSON, else empty.
std::string ValidJSONOrNil(std::string_view bytes);

// The path with symbolic links resolved, or unchanged when that fails.
std::string ResolvePath(const std::string& path);

// Empty for an empty path, else the one resolved path.
std::vector<std::string> Canonicalize(const std::string& path);

// One level of JSON string quoting undone: a string holding valid JSON gives
// that JSON; valid JSON that is no string comes back unchanged; anything
// else gives empty.
std::string UnwrapJSONString(std::string_view bytes);

// True when the text's first byte after JSON white space is "{" and the
// text decodes as an object.
bool IsJSONObject(std::string_view bytes);

// The cleaned form of a slash-separated path: repeated slashes, "." and
// resolvable ".." elements removed; "" becomes ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace tovra::envelope
