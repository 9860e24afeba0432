// The event frame body that the hook program sends for each tool call or
// narrative event, with the records of the shell command analysis it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::hookwire {

// One program invocation found in a shell command.
// JSON: "prog", "argv" always; "wrappers" when not empty; "origin", "depth"
// always; "env" when not empty; "pipe", "stage" when not zero. no_split is
// never on the wire.
struct CommandWord {
  std::string prog;
  std::vector<std::string> argv;
  std::vector<std::string> wrappers;
  std::string origin;
  std::int64_t depth = 0;
  std::vector<std::string> env;
  std::int64_t pipe = 0;
  std::int64_t stage = 0;
  bool no_split = false;

  bool operator==(const CommandWord&) const = default;
};

// A program the hook side resolved for one command word.
// JSON: "word" (index into command_words), "typed", "resolved"; all always.
struct ResolvedProgram {
  std::int64_t word = 0;
  std::string typed;
  std::string resolved;

  bool operator==(const ResolvedProgram&) const = default;
};

// The event frame body. Members are declared in wire order; the comment
// after a member gives its key, and "omit" marks members left out when
// empty (empty text, zero, false, empty list, absent). Raw members hold one
// encoded JSON value (empty: absent); encoding fails when one is not valid
// JSON. The daemon-only members after `platform` never travel.
struct Event {
  std::string version;                 // "v"
  std::string platform;                // "platform"
  // Daemon-only: filled by the daemon's intake, never encoded or decoded.
  std::string declared_platform;
  std::string platform_source;
  bool anchor_unconfirmed = false;
  bool anchor_refuted = false;
  bool hook_tiered = false;
  std::uint64_t anchor_ident = 0;
  std::int64_t peer_pid = 0;
  std::int64_t peer_uid = 0;
  std::int64_t peer_start_micros = 0;
  // Wire members, continued.
  std::string session_id;              // "session_id"
  std::int64_t parent_pid = 0;         // "parent_pid"
  std::int64_t self_pid = 0;           // "self_pid"
  // "ts": RFC 3339 with up to nine fraction digits. Absent is the zero time,
  // written "0001-01-01T00:00:00Z", as peers write and expect it.
  std::optional<std::chrono::system_clock::time_point> ts;
  std::string tool_name;               // "tool_name"
  std::string tool_input;              // "tool_input", raw, omit
  std::vector<std::string> canonical_paths;  // omit
  std::vector<std::string> inferred_paths;   // omit
  std::string declared_command;        // omit
  std::string cwd;                     // omit
  std::string home;                    // omit
  std::string project_dir;             // omit
  std::string user;                    // omit
  std::string decision;                // "decision", always
  std::string block_reason;            // omit
  std::string phase;                   // omit
  std::string pid_scope;               // omit
  std::vector<std::string> truncated;  // omit
  std::string tool_use_id;             // omit
  std::string generation_id;           // omit
  std::int64_t turn_index = 0;         // omit
  std::string tool_output;             // omit
  std::optional<std::int64_t> exit_code;  // absent when unknown; 0 is written
  std::int64_t duration_ms = 0;        // omit
  std::string model;                   // omit
  std::string model_id;                // omit
  std::string agent_text;              // omit
  std::string user_prompt;             // omit
  std::string transcript_path;         // omit
  std::int64_t input_tokens = 0;       // omit
  std::int64_t output_tokens = 0;      // omit
  std::string harness_agent_id;        // omit
  std::string harness_agent_type;      // omit
  std::string permission_mode;         // omit
  std::string error_message;           // omit
  std::string failure_type;            // omit
  bool is_interrupt = false;           // omit
  std::string edit_diff;               // raw, omit
  std::string kind;                    // omit
  std::int64_t hold_budget_ms = 0;     // omit
  std::vector<CommandWord> command_words;        // omit
  std::vector<std::string> shell_opaque;         // omit
  std::string command_words_status;              // omit
  std::string command_words_sha256;              // omit
  std::vector<ResolvedProgram> resolved_programs;  // omit
  bool resolved_programs_truncated = false;        // omit

  bool operator==(const Event&) const = default;
};

// The compact, HTML-safe JSON body of the event (48 keys at most, in order).
Result<std::string> MarshalEvent(const Event& e);
// Decodes an event body into *out: unknown keys ignored, keys matched
// exactly and then case-insensitively, absent members left as they are, the
// daemon-only members untouched. Fails on invalid JSON or a wrong type.
Status UnmarshalEvent(std::string_view body, Event* out);
Status DecodeEvent(const json::Value& v, Event* out);

Result<std::string> MarshalCommandWord(const CommandWord& w);
Status DecodeCommandWord(const json::Value& v, CommandWord* out);

}  // namespace tovra::hookwire
