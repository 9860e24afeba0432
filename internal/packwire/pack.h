// The policy-pack document "tovra.pack.v1": the records a pack body decodes
// into (decode.h), with their JSON keys beside each field. Every key is exact,
// lower-case snake_case; an absent list reads as an empty one, an absent
// optional record as nullopt, an absent text as "".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::packwire {

inline constexpr std::string_view kSchema = "tovra.pack.v1";

// "shadow" or "enforce"; evaluation reads any other text as "shadow".
using Mode = std::string;
inline constexpr std::string_view kModeShadow = "shadow";
inline constexpr std::string_view kModeEnforce = "enforce";

// "flagged", "would_ask" or "would_block" (severity 1, 2, 3; anything else 0).
using Disposition = std::string;
inline constexpr std::string_view kDispositionFlagged = "flagged";
inline constexpr std::string_view kDispositionWouldAsk = "would_ask";
inline constexpr std::string_view kDispositionWouldBlock = "would_block";

// A pack time. nullopt is the zero time (key absent, null, or
// "0001-01-01T00:00:00Z"); a time beyond the clock's span (before 1677 or
// after 2262) is held at the span's nearer end, which keeps every comparison
// with a current time right.
using PackTime = std::optional<std::chrono::system_clock::time_point>;

struct ArgBind {
  std::string option;               // "option"
  std::vector<std::string> values;  // "values"
  bool operator==(const ArgBind&) const = default;
};

struct EnvBind {
  std::string name;                 // "name"
  std::vector<std::string> values;  // "values"
  bool operator==(const EnvBind&) const = default;
};

// One command-word clause.
struct WordPattern {
  std::vector<std::string> programs;   // "programs"
  std::vector<std::string> args_any;   // "args_any"
  std::vector<std::string> args_all;   // "args_all"
  std::vector<std::string> args_none;  // "args_none"
  std::vector<std::string> args_seq;   // "args_seq"
  std::vector<ArgBind> arg_binds;      // "arg_binds"
  std::vector<EnvBind> env_binds;      // "env_binds"
  // Which optional lists were given as lists (null and absent are not): a
  // present empty list is refused at decode, an absent one is not used.
  bool args_any_present = false;
  bool args_all_present = false;
  bool args_none_present = false;
  bool args_seq_present = false;
  bool arg_binds_present = false;
  bool env_binds_present = false;
  bool operator==(const WordPattern&) const = default;
};

// One code-signing pin.
struct ExecIdentity {
  std::string signing_id;        // "signing_id"
  std::string team_id;           // "team_id"
  std::optional<bool> platform;  // "platform"
  std::string cdhash;            // "cdhash"
  bool operator==(const ExecIdentity&) const = default;
};

// The matchers of a rule; an empty list is a matcher that is not used.
struct Match {
  std::vector<std::string> tools;               // "tools"
  std::vector<std::string> command_contains;    // "command_contains"
  std::vector<std::string> path_prefixes;       // "path_prefixes"
  std::vector<std::string> path_suffixes;       // "path_suffixes"
  std::vector<std::string> url_host_suffixes;   // "url_host_suffixes"
  std::vector<std::string> arg_contains;        // "arg_contains"
  std::vector<std::string> exec_binaries;       // "exec_binaries"
  std::vector<std::string> exec_argv_contains;  // "exec_argv_contains"
  std::vector<std::string> net_host_suffixes;   // "net_host_suffixes"
  std::vector<WordPattern> command_words;       // "command_words"
  std::vector<std::string> tool_types;          // "tool_types"
  std::vector<WordPattern> pipeline;            // "pipeline"
  std::vector<ExecIdentity> exec_identities;    // "exec_identities"
  std::vector<std::string> exec_argv_tokens;    // "exec_argv_tokens"
  // Whether "pipeline", "exec_identities" and "exec_argv_tokens" were given
  // as lists (null and absent are not): a present empty list is refused at
  // decode, an absent one is a matcher that is not used.
  bool pipeline_present = false;
  bool exec_identities_present = false;
  bool exec_argv_tokens_present = false;
  bool operator==(const Match&) const = default;
};

struct Rule {
  std::string id;                         // "id"
  std::string title;                      // "title"
  Disposition disposition;                // "disposition"
  Match match;                            // "match"
  std::vector<std::string> controls;      // "controls"
  std::string origin;                     // "origin": "partner:<slug>"
  Mode mode;                              // "mode": given exactly when origin is
  std::vector<std::string> applies_to;    // "applies_to"
  std::vector<std::string> grants_also;   // "grants_also"
  std::string unreadable_args;            // "unreadable_args": "ask" or "record"

  // The rule came from a partner organisation.
  bool Inherited() const { return !origin.empty(); }
  bool operator==(const Rule&) const = default;
};

struct EgressAllow {
  std::string host;                 // "host"
  std::vector<std::int64_t> ports;  // "ports"
  bool operator==(const EgressAllow&) const = default;
};

// Settings of the container run mode (container.h gives defaults and checks).
struct ContainerSection {
  std::string egress_mode;                  // "egress_mode": "observe" or "allowlist"
  std::vector<EgressAllow> egress_allow;    // "egress_allow"
  std::int64_t hold_budget_seconds = 0;     // "hold_budget_seconds": 0 means 600
  std::string approval_decision_pubkey;     // "approval_decision_pubkey"
  std::string workload_id;                  // "workload_id"
  std::string workload_name;                // "workload_name"
  std::int64_t settings_revision = 0;       // "settings_revision"
  std::string base_version_id;              // "base_version_id"
  std::string private_networks;             // "private_networks"
  std::vector<std::string> private_cidrs;   // "private_cidrs"
  bool operator==(const ContainerSection&) const = default;
};

struct IdentificationExclude {
  std::string team_id;     // "team_id"
  std::string signing_id;  // "signing_id"
  std::string path;        // "path"
  std::string reason;      // "reason"
  bool operator==(const IdentificationExclude&) const = default;
};

struct Identification {
  std::string unlabelled_mode;                 // "unlabelled_mode"
  Disposition unlabelled_floor;                // "unlabelled_floor"
  std::vector<std::string> model_hosts;        // "model_hosts"
  std::vector<IdentificationExclude> exclude;  // "exclude"
  bool operator==(const Identification&) const = default;
};

struct Pack {
  std::string schema;                            // "schema"
  std::string tenant_id;                         // "tenant_id"
  std::string cohort;                            // "cohort"
  std::int64_t serial = 0;                       // "serial"
  Mode mode;                                     // "mode"
  std::string catalog_version;                   // "catalog_version"
  PackTime issued_at;                            // "issued_at"
  PackTime not_after;                            // "not_after"
  std::vector<Rule> rules;                       // "rules", evaluated in order
  std::vector<std::string> revoked_rule_ids;     // "revoked_rule_ids"
  std::optional<ContainerSection> container;     // "container"
  std::optional<Identification> identification;  // "identification"

  // The container section to apply: the pack's own with a 0 budget read as
  // 600, or without one "observe" with 600 seconds and nothing else.
  ContainerSection ContainerOrDefault() const;
  bool operator==(const Pack&) const = default;
};

}  // namespace tovra::packwire
