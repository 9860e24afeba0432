// The answer of a cloud-policy evaluation, also the verdict shape that
// policy-pack evaluation fills. A plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::cloud {

// The outcome of reading the script that a command runs (filled by the hook
// judges; never serialised).
struct ScriptReadResult {
  std::string reason;
  std::string rel_path;
  std::string abs_path;
  std::int64_t line = 0;
  std::string masked_command;
  std::string sha256;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool applied = false;
  std::string withheld;
};

struct EnforcementResult {
  // The applying rule's action; "allow" when nothing applies or an exemption
  // relaxed the rule.
  std::string action;
  std::string policy_id;
  std::string policy_name;
  // The rule's position within its policy's rules; -1 when nothing applies.
  std::int64_t rule_index = 0;
  std::string rule_id;
  // Why a constrained rule's constraints were violated; empty otherwise.
  std::string constraint;
  // The repository exemption that relaxed the rule; empty otherwise.
  std::string exemption_id;
  // Filled only by policy-pack evaluation.
  std::string origin;
  bool inherited = false;

  // In-process only, never written: filled by policy-pack evaluation and the
  // hook judges.
  std::string rule_title;
  std::vector<std::string> matched_on;
  std::string needle_kind;
  std::string needle_pattern;
  std::vector<std::vector<std::string>> hold_matched_on;
  std::string words_source;
  bool hook_words_mismatch = false;
  std::shared_ptr<const ScriptReadResult> script_read;
};

// {"allow", rule index -1, everything else empty}.
EnforcementResult NoMatchResult();

// Writes the record as one JSON object: "Action", "PolicyID", "PolicyName",
// "RuleIndex", "RuleID", "Constraint", "ExemptionID" always, then "origin"
// and "inherited" when set.
void WriteEnforcementResult(json::Writer& w, const EnforcementResult& r);

// Reads the written form (keys matched as a record decoder does: exactly,
// then in any letter case; others ignored).
Result<EnforcementResult> DecodeEnforcementResult(const json::Value& v);

}  // namespace tovra::cloud
