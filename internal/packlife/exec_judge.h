// The exec argument judge: what the argument vector of a process that ran
// says about a waiting exec-confirmation entry's finding. Confirmed (the
// rule's literal match is really there), cleared (the rule's program ran
// without it), unconfirmed with a reason, or no verdict (the exec does not
// concern the rule and the entry keeps waiting). Also the evidence stored
// with a settlement: the exec's code-signing identity, the argument-vector
// hash and a masked copy. Pure apart from the masker and the shell analysis;
// callers never hold the confirmer's lock while judging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/argvmask/masker.h"
#include "internal/execconfirm/store.h"
#include "internal/packwire/argv_eval.h"
#include "internal/packwire/eval.h"
#include "internal/packwire/pack.h"

namespace tovra::packlife {

// A verdict; an empty outcome is no verdict.
struct ExecVerdict {
  std::string outcome;
  std::string reason;
  std::string via;
  bool operator==(const ExecVerdict&) const = default;
};

// One finding waiting for an exec. Every field but the candidate is fixed
// at seeding, so judging reads it without the confirmer's lock.
struct ExecPending {
  std::int64_t id = 0;
  std::string finding_id;
  std::string rule_key;
  packwire::Pack pack;             // only the finding's rule, or none
  std::vector<std::string> globs;  // program globs the judge takes as the rule's program
  std::string tool;
  std::string session_uuid;
  std::int64_t anchor_pid = 0;
  bool anchor_known = false;       // the registry was present at seeding
  std::int64_t anchor_ver = 0;
  execconfirm::Time created_at{};
  execconfirm::Time window_until{};
  std::optional<execconfirm::ExecSettlement> candidate;  // guarded by the confirmer's lock

  // The code-signing pins of the entry's rule; none unless the pack holds
  // exactly one rule.
  const std::vector<packwire::ExecIdentity>& Pins() const;
};

// The identity an exec target or process record carries.
struct ExecSigning {
  std::string signing_id;
  std::string team_id;
  std::optional<bool> platform;
  std::string cdhash;
};

struct ExecAuditToken {
  std::int64_t pid = 0;
  std::int64_t pid_version = 0;
};

struct ExecTargetRecord {
  ExecSigning signing;
  std::int64_t token_pid = 0;
};

// The fields of an endpoint exec event the confirmer reads.
struct ExecEvent {
  std::string type;  // only "exec" is observed
  int schema = 0;    // frame schema
  std::int64_t kernel_time = 0;
  std::int64_t pid = 0;
  std::int64_t pid_version = 0;
  std::int64_t ppid = 0;
  std::vector<std::string> args;
  std::optional<ExecAuditToken> audit_token;
  std::optional<ExecTargetRecord> exec_target;
  ExecSigning process;  // the event's process record
};

inline constexpr std::string_view kArgvTruncatedMark = "\xE2\x80\xA6[truncated]";
inline constexpr std::string_view kInterpreterInline = "interpreter_inline";

// The part after the last "/" once trailing "/" are dropped; "." for an
// empty text, "/" for one made of "/" only.
std::string ExecBaseName(std::string_view path);
// A non-empty program matching one glob as written or lower-cased
// (shell-style patterns); false for no globs.
bool ProgramMeets(const std::vector<std::string>& globs, std::string_view program);
// "script_file", "opaque", "dyn" or "literal" for a finding's match strings.
std::string_view MatchClassOf(const std::vector<std::string>& matched_on);

// The program globs of a rule that the hook's own programs met, else all of
// the rule's word-pattern programs.
std::vector<std::string> ExecConfirmRuleGlobs(const std::vector<std::string>& hook_programs,
                                              const packwire::Match& match);

bool ExecLiteralHit(std::string_view rule_key, const packwire::EvalResult& result);
bool ExecArgvTruncated(const std::vector<std::string>& argv);
std::optional<std::string> ExecShellDashCText(const std::vector<std::string>& argv);
bool ExecArgvIsInterpreterInline(const std::vector<std::string>& argv);
std::string ExecShellQuoteArgv(const std::vector<std::string>& argv);
// SHA-256 over the elements with one zero byte between neighbours.
std::string ExecArgvSHA256(const std::vector<std::string>& argv);

struct MaskedWords {
  std::optional<std::vector<hookwire::CommandWord>> words;  // none: nothing changed
  bool failed_closed = false;
};
MaskedWords ExecMaskWords(const std::vector<hookwire::CommandWord>& words, const argvmask::Masker* masker);

ExecVerdict ExecConfirmJudge(const ExecPending& entry, const std::vector<std::string>& argv,
                             const argvmask::Masker* masker, packwire::Time now,
                             const packwire::ArgvIdentity& identity);
ExecVerdict ExecJudgeMaskedCopy(const ExecPending& entry, const std::vector<std::string>& argv,
                                const argvmask::Masker* masker, packwire::Time now,
                                const packwire::ArgvIdentity& identity);
ExecVerdict ExecJudgeShellText(const ExecPending& entry, const std::vector<std::string>& argv,
                               const argvmask::Masker* masker, packwire::Time now);

// The exec target's identity when the event vouches for it, else the
// process record's; a cdhash of forty zeros counts as none.
packwire::ArgvIdentity ExecIdentityOf(const ExecEvent& event);

}  // namespace tovra::packlife
