// A hook manifest: what one AI coding agent's hook mechanism offers and how
// the system uses it — its hook events and their phases, which of them block,
// carry a decision, notice, hold or steer, the decision shape, the daemon
// platform name, where its hook settings live and how enforceable they are,
// what it does when a hook fails, and what a probe of an installed copy found.
//
// Manifests are data: each agent's is one JSON document, loaded strictly
// (unknown keys refused) and validated with every problem named. Every key
// may be absent; an absent key leaves its field empty, and only Validate
// demands values. A Manifest is a plain value, never changed once loaded;
// all functions here are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/shared/manifest/envelope_names.h"
#include "hooks/shared/manifest/vocabulary.h"
#include "internal/errors/error.h"

namespace tovra::manifest {

// How the hook program extracts intent from a tool's input: "command",
// "paths" or "shape" (any other word acts as "shape").
using Extractor = std::string;
// Quality of a join key's value: "stable", "alias", "ordinal", "absent" or
// "malformed".
using AliasQuality = std::string;
// One of the confidences of vocabulary.h (ConfidenceValid).
using Confidence = std::string;

struct Event {
  std::string name;        // "name": the agent's own event name; unique
  std::string phase;       // "phase": "pre" or "post"
  bool can_block = false;  // "can_block": a hook may stop the action here
  // "carry_decision": the system answers with a decision in the app's shape.
  bool carry_decision = false;
  std::string kind;  // "kind": "tool" or "narrative"
  // "tool_name": the fixed tool name the event is framed under; "-" for an
  // event the hook program never sends; empty for none.
  std::string tool_name;
  bool can_notice = false;      // "can_notice"
  std::string notice_channel;   // "notice_channel"
  bool can_hold = false;        // "can_hold"
  bool can_ask = false;         // "can_ask"
  bool hold_timeout_configurable = false;  // "hold_timeout_configurable"
  bool managed_settings_tier = false;      // "managed_settings_tier"
  std::string steer_channel;    // "steer_channel"
  bool observed = false;        // "observed"
  std::string fixture;          // "fixture": path in the hook module's tree
  Confidence conf;              // "confidence"

  bool operator==(const Event&) const = default;
};

using Extractors = std::map<std::string, Extractor>;  // tool name ("*": all others)
using PathsByOS = std::map<std::string, std::vector<std::string>>;  // "darwin", "linux", "windows"

struct Config {
  std::vector<std::string> precedence;  // "precedence": strongest first
  PathsByOS user;                       // "user"
  std::vector<std::string> project;     // "project"
  PathsByOS managed;                    // "managed"
  std::string mdm_domain;               // "mdm_domain"
  std::string format;                   // "format": "json", "toml", "yaml", "dir"
  std::string schema;                   // "schema": empty or a layout with a writer
  std::vector<std::string> register_events;  // "register_events"
  std::string matcher;                  // "matcher"
  bool merge = false;                   // "merge"

  bool operator==(const Config&) const = default;
};

struct Enforce {
  bool managed_path_wins = false;  // "managed_path_wins"
  bool user_can_disable = false;   // "user_can_disable"
  std::string rating;              // "rating": "enforceable", "advisory", "none"
  Confidence conf;                 // "confidence"
  std::string note;                // "note": shown in lane reasons

  bool operator==(const Enforce&) const = default;
};

struct JoinKey {
  std::string field;     // "field": the payload field, empty when none
  AliasQuality quality;  // "quality"
  std::string note;      // "note"

  bool operator==(const JoinKey&) const = default;
};

struct JoinKeys {
  JoinKey call_id;     // "call_id"
  JoinKey session_id;  // "session_id"
  JoinKey turn;        // "turn"
  JoinKey agent;       // "agent"

  bool operator==(const JoinKeys&) const = default;
};

struct Probe {
  bool run = false;                      // "run"
  std::string probed_against_version;    // "probed_against_version"
  std::string probed_at;                 // "probed_at"
  std::string fixture_dir;               // "fixture_dir"
  std::vector<std::string> version_command;  // "version_command"
  std::string version_identity;          // "version_identity": RE2 pattern
  std::string version_env;               // "version_env"
  std::vector<std::string> events_never_observed;  // "events_never_observed"

  bool operator==(const Probe&) const = default;
};

struct FailOpen {
  bool timeout_runs_tool = false;       // "timeout_runs_tool"
  bool crash_runs_tool = false;         // "crash_runs_tool"
  bool unknown_exit_runs_tool = false;  // "unknown_exit_runs_tool"
  Confidence conf;                      // "confidence"
  std::string fail_closed_key;          // "fail_closed_key"
  std::vector<std::string> asymmetries; // "asymmetries"

  bool operator==(const FailOpen&) const = default;
};

struct Source {
  std::string claim;  // "claim"
  Confidence conf;    // "confidence"
  std::string ref;    // "ref": a path in the hook module's tree, or a URL
  std::string date;   // "date"

  bool operator==(const Source&) const = default;
};

struct Bypass {
  std::string how;                 // "how"
  bool stopped_by_managed = false; // "stopped_by_managed_path"
  Confidence conf;                 // "confidence"

  bool operator==(const Bypass&) const = default;
};

// The capture lane of an app on this machine, and why.
struct LaneResult {
  std::string lane;    // one of the kLane* texts
  std::string reason;  // empty for ENFORCING
};

struct Manifest {
  std::int64_t schema_version = 0;    // "schema_version": must be 1
  std::string app;                    // "app": the registry key and folder name
  std::string display;                // "display"
  std::string vendor;                 // "vendor"
  std::string runtime;                // "runtime"
  std::string language;               // "language"
  std::string status;                 // "status": "implemented" or "designed"
  std::string daemon_platform;        // "daemon_platform"
  bool daemon_platform_known = false; // "daemon_platform_known"
  std::string shape;                  // "decision_shape"
  std::vector<Event> events;          // "events", in the manifest's order
  Extractors extractors;              // "intent_extractors"
  Config config;                      // "config"
  Enforce enforce;                    // "enforceability"
  JoinKeys join_keys;                 // "join_keys"
  Probe probe;                        // "probe"
  FailOpen fail_open;                 // "fail_open"
  Confidence confidence;              // "confidence"
  std::vector<Source> sources;        // "sources"
  std::vector<Bypass> bypasses;       // "known_bypasses"
  std::vector<std::string> notes;     // "notes"

  bool operator==(const Manifest&) const = default;

  // Success when the manifest has no problem, else one error
  // "manifest <app>: <problems>" with every problem, sorted and joined by "; ".
  Status Validate() const;
  // Validate without compiling the version pattern, for a manifest built
  // into the program, whose patterns its tests compile: the hook program
  // then carries no regular-expression engine.
  Status ValidateBuiltIn() const;

  // Queries by event name use the first event whose name equals the given
  // name exactly (no folding, no trimming).
  // The event, or nullopt.
  std::optional<Event> EventFor(std::string_view name) const;
  // The event's phase as ParsePhase reads it; kNone when missing.
  Phase PhaseFor(std::string_view name) const;
  // The event's carry_decision; false when missing.
  bool CarriesDecision(std::string_view name) const;
  // True only for a pre-phase event that can hold, carries a decision, can
  // block, is on the managed-settings tier with a configurable time-out and
  // is measured with a fixture (the probe is not looked at).
  bool CanHold(std::string_view name) const;
  // The event's steer channel; empty when missing.
  std::string SteerChannelFor(std::string_view name) const;
  // can_notice with a non-empty notice channel; false when missing.
  bool CarriesNotice(std::string_view name) const;
  // The notice channel when can_notice is set, else empty.
  std::string NoticeChannelFor(std::string_view name) const;
  // The event that carries notices: the first noticing post-phase event,
  // else the first noticing pre-phase narrative one, else the first noticing
  // pre-phase tool one, else empty.
  std::string NoticeCarrier() const;
  // The capture lane given the agent's installed version as the caller found
  // it (the empty text when the agent is not installed).
  LaneResult Lane(std::string_view installed_version) const;

 private:
  const Event* Find(std::string_view name) const;
  // Validate's checks; the version pattern's compile problem, if any, comes
  // from pattern_problem, and is not asked for when that is null.
  using PatternCheck = std::optional<std::string> (*)(const std::string&);
  Status Check(PatternCheck pattern_problem) const;
};

// Decodes one JSON manifest strictly and validates it. Only the first JSON
// value of data is read. A decoding failure is "parse manifest: <cause>";
// a validation failure is Validate's error unchanged. On failure nothing but
// the error is returned.
Result<Manifest> Load(std::string_view data);
// Load with ValidateBuiltIn, for a manifest built into the program.
Result<Manifest> LoadBuiltIn(std::string_view data);

}  // namespace tovra::manifest
