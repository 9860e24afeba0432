// The first step of an approval prompt: the held call as the daemon sees it
// becomes short, masked, sanitised and capped strings and a few flags.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/promptsummary/masker.h"
#include "internal/promptsummary/script_line.h"

namespace tovra::promptsummary {

struct Input {
  std::string tool, command;
  bool is_shell = false;
  std::string cwd, agent_label, rule_id, rule_title;
  std::vector<std::string> matched_on;
  std::string needle_kind, needle_pattern;
  std::vector<std::string> opaque;
  std::vector<std::string> other_keys;
  bool unknown_shell_tool = false;
  std::vector<std::vector<std::string>> hold_matched_on;
  std::shared_ptr<const ScriptReadInput> script_read;
};

// "literal", "escalation_only", or empty.
using HoldReasonClass = std::string;
inline constexpr std::string_view kHoldLiteral = "literal";
inline constexpr std::string_view kHoldEscalationOnly = "escalation_only";

struct Summary {
  std::string line, agent, binary, command;
  std::int64_t more_commands = 0;
  std::vector<std::string> opaque;
  std::string rule, reason, match, cwd;
  bool exact = false;
  std::string program, resolved;
  bool program_dynamic = false, command_whole = false, relative_operand = false;
  HoldReasonClass hold_reason_class;
  std::vector<std::string> dyn_arg_programs;
  std::string script_file;
};

// Pure; never fails. A null masker means the structural masker.
Summary Build(const Input& in, const Masker* masker);

HoldReasonClass ClassifyHoldReason(const std::vector<std::vector<std::string>>& holding);

inline constexpr std::string_view kUnmaskableMarker = "[tovra:redacted:unmaskable-secret-detected]";

}  // namespace tovra::promptsummary
