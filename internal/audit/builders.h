// Entry builders: one typed event record in, one unsigned audit row out. A
// builder validates the event type (and the tree-live trigger), encodes the
// event as the row's arguments_json and fills the row's fixed columns; it
// touches no database and is safe from any thread. The caller queues the row
// with InsertAtomic through a builder that returns it unchanged; the writer's
// signer, when installed, links and signs it.
//
// Bodies are compact JSON, keys in the order declared below, HTML-safe.
// Timestamps are UTC RFC 3339 with up to nine fraction digits, trailing zeros
// dropped. Nothing is masked or shortened here: masking is the caller's duty.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/errors/error.h"

namespace tovra::audit {

// "AGENT_IDENT_TREE_LIVE": an agent's process tree seen alive.
struct AgentIdentTreeLiveEvent {
  std::string type;
  std::string trigger;  // "model_contact" or "hook_frame"
  std::string platform;
  std::string tier;
  int64_t root_pid = 0;
  int64_t root_start_us = 0;
  std::string at;  // the caller's time text, kept as given in the body
};

// "AGENT_IDENT_ADOPTED": an unidentified process tree adopted as an agent.
struct AgentIdentAdoptedEvent {
  std::string type;
  std::string platform;
  std::string tier;
  std::string lane;
  bool boundary_talker = false;
  int64_t root_pid = 0;
  int64_t root_start_us = 0;
  std::string adopted_at;
};

// "AGENT_IDENT_FIRST_HOOK_FRAME": the first hook frame from an agent's root.
struct AgentIdentFirstHookFrameEvent {
  std::string type;
  int64_t root_pid = 0;
  int64_t root_start_us = 0;
  std::string declared_platform;
  std::string tier_after;
  std::string at;
};

// APPROVAL_REQUESTED, APPROVAL_DECIDED, APPROVAL_GRANT_CONSUMED,
// APPROVAL_KEY_ENROLLED, APPROVAL_KEY_RESET. Every key but "type" is omitted
// when empty; `at` is not part of the body (zero: now).
struct ApprovalEvent {
  std::string type;
  std::string request_id;
  std::string status;
  std::string reason;
  std::string console_user;
  std::string os_session;
  std::string harness;
  std::string tool;
  std::string decided_by;
  std::string method;
  std::string user;
  std::string alg;
  bool attested = false;
  std::string fingerprint;
  std::string actor;
  int64_t cancelled = 0;
  std::chrono::system_clock::time_point at{};
};

// HOOK_COVERAGE_GAP_OPENED and HOOK_COVERAGE_GAP_CLOSED.
struct HookCoverageEvent {
  std::string type;
  std::string session_id;
  std::string platform;
  int64_t uncovered_calls = 0;
  std::vector<std::string> tools;  // omitted when empty
  int64_t window_seconds = 0;      // omitted when zero
  std::string opened_at;           // omitted when empty
  int64_t duration_seconds = 0;    // omitted when zero
  std::chrono::system_clock::time_point at{};
};

// HOOK_UNEVALUATED_DRAINED.
struct HookUnevaluatedEvent {
  std::string type;
  std::optional<std::map<std::string, uint64_t>> by_reason;  // null when absent
  uint64_t rows = 0;
  uint64_t malformed = 0;                     // omitted when zero
  std::string first;                          // omitted when empty
  std::string last;                           // omitted when empty
  std::optional<int64_t> daemon_gap_seconds;  // omitted when absent (a given 0 is written)
  bool startup = false;                       // omitted when false
  std::chrono::system_clock::time_point at{};
};

// On an error every builder returns it (and no row).
Result<Entry> AgentIdentTreeLiveEntry(const AgentIdentTreeLiveEvent& ev);
Result<Entry> AgentIdentAdoptedEntry(const AgentIdentAdoptedEvent& ev);
Result<Entry> AgentIdentFirstHookFrameEntry(const AgentIdentFirstHookFrameEvent& ev);
Result<Entry> ApprovalEntry(const ApprovalEvent& ev);
Result<Entry> HookCoverageEntry(const HookCoverageEvent& ev);
Result<Entry> HookUnevaluatedEntry(const HookUnevaluatedEvent& ev);

}  // namespace tovra::audit
