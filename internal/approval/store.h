// The approval store: approvals.db of the data folder with its one table
// approval_requests. Legacy queue rows are only ever denied or expired here;
// held rows (a non-NULL digest) belong to the broker and change only through
// signed decisions and transitions (held rows below). One read-write store per
// file in the process (the shared SQLite writers); OpenReadOnly creates and
// migrates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approval/errors.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/writers.h"

namespace tovra::approval {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStoreFileName = "approvals.db";

// One row in its legacy shape (columns 1 to 14).
struct Request {
  std::string ID, AgentID, AgentName, ToolName, ArgumentsJSON, ServerName;
  std::optional<int64_t> RiskScore;
  std::optional<std::string> RiskLevel;
  std::string Status;
  std::optional<std::string> DecisionBy, DecisionSig;
  std::string CreatedAt;
  std::optional<std::string> DecidedAt;
  std::string ExpiresAt;
};

struct Counts {
  int64_t Pending = 0, Approved = 0, Consumed = 0, Denied = 0, Expired = 0, Cancelled = 0, Unknown = 0;
  std::vector<std::string> UnknownStatuses;
};

// The insert form of a held row.
struct HeldRow {
  std::string ID, HoldID, Session, Harness, Tool, ArgumentsJSON, ConsoleUser, PermissionMode, RuleID, MatchClass,
      PolicyHash, Cwd, Digest, GrantKey, DedupKey, Nonce, Challenge;
  TimePoint CreatedAt, ExpiresAt;
};

// A held row read back (GrantKey and DedupKey stay empty).
struct HeldRecord : HeldRow {
  std::string Status, Reason, DecisionBy, Method, Proof, Guidance, GuidanceBy, DecidedAt, RecordSig;
};

struct HeldDecision {
  std::string ID, Digest, Status, DecisionBy, Method, Proof, Guidance, GuidanceBy;
  TimePoint DecidedAt;
  std::string Reason;
};

struct HeldTransition {
  std::string ID, Digest;
  std::vector<std::string> From;
  std::string To, Reason;
  TimePoint At;
};

// Signs and verifies the 32-byte record message of a decided held row.
class RecordSigner {
 public:
  virtual ~RecordSigner() = default;
  virtual Result<std::string> SignRecord(std::string_view message) const = 0;
  virtual bool VerifyRecord(std::string_view message, std::string_view sig) const = 0;
};

// Ed25519 over the device key. priv is the 64-byte seed||public form (a
// 32-byte seed is accepted too); pub the 32-byte public key.
class Ed25519RecordSigner : public RecordSigner {
 public:
  Ed25519RecordSigner(std::string priv, std::string pub) : priv_(std::move(priv)), pub_(std::move(pub)) {}
  Result<std::string> SignRecord(std::string_view message) const override;
  bool VerifyRecord(std::string_view message, std::string_view sig) const override;

 private:
  std::string priv_, pub_;
};

// SHA-256 over the record label, digest, status, decider, method and time.
std::string RecordMessage(std::string_view digest, std::string_view status, std::string_view decision_by,
                          std::string_view method, std::string_view decided_at);

// One row's outcome for the policy report.
struct Outcome {
  std::string RuleID, MatchClass, Status;
  TimePoint CreatedAt{}, ExpiresAt{}, DecidedAt{};
  bool Held = false;
  std::string ExpiryOutcome;
  std::string_view Bucket() const;
  std::string_view BucketAt(TimePoint now) const;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The process's read-write store of data_dir/approvals.db (0600, WAL), the
  // folder and schema made or brought up to date.
  static Result<std::shared_ptr<DB>> Open(std::string_view data_dir, clock::Clock& clk = clock::System());
  // A read-only handle of an existing file: nothing created or migrated.
  static Result<std::shared_ptr<DB>> OpenReadOnly(std::string_view data_dir, clock::Clock& clk = clock::System());
  Status Close();

  const std::string& path() const { return path_; }

  // Legacy queue rows.
  Result<Request> Create(std::string_view agent_id, std::string_view agent_name, std::string_view tool_name,
                         std::string_view arguments_json, std::string_view server_name,
                         std::optional<int64_t> risk_score, std::optional<std::string> risk_level, int64_t ttl_sec);
  struct Created {
    std::optional<Request> req;
    bool created = false;
  };
  Result<Created> CreateIfAbsent(std::string_view agent_id, std::string_view agent_name, std::string_view tool_name,
                                 std::string_view arguments_json, std::string_view server_name,
                                 std::optional<int64_t> risk_score, std::optional<std::string> risk_level,
                                 int64_t ttl_sec, std::string_view dedup_key);
  Result<std::optional<Request>> Get(std::string_view id);
  Result<std::vector<Request>> ListPending();
  Status Decide(std::string_view id, bool approve, std::string_view decision_by, std::string_view decision_sig);
  Result<Counts> StatusCounts();
  // The legacy expiry sweep: rows changed, or nullopt when the count is unreadable.
  Result<std::optional<int64_t>> ExpireOld();
  Status PurgeOld();

  // Held rows.
  void SetRecordSigner(std::shared_ptr<const RecordSigner> signer);
  bool HasRecordSigner() const { return signer_ != nullptr; }
  Status InsertHeld(const HeldRow& row);
  Result<bool> DecideHeld(const HeldDecision& d);
  Result<bool> TransitionHeld(const HeldTransition& t);
  Result<bool> SetExpiryOutcome(std::string_view id, std::string_view digest, std::string_view outcome);
  Result<std::vector<std::string>> CancelOrphanedHolds(TimePoint now);
  Result<std::optional<HeldRecord>> GetHeld(std::string_view id);
  Result<std::string> VerifiedHeldStatus(std::string_view id);
  bool IsApproved(std::string_view id);

  // Outcomes since a time, at most limit (0 or beyond 20000 means 20000).
  struct Outcomes {
    std::vector<Outcome> list;
    bool truncated = false;
  };
  Result<Outcomes> HeldOutcomes(TimePoint since, int limit);

  Result<bool> HasColumn(std::string_view column);

  sqlite::OpenCount& open_count() { return open_count_; }

 private:
  DB() = default;
  static Result<std::shared_ptr<DB>> OpenFile(const std::string& path, clock::Clock& clk);
  Status CloseNow();
  Result<std::string> Sign(std::string_view digest, std::string_view status, std::string_view by,
                           std::string_view method, std::string_view at) const;
  std::string LegacyNow();
  TimePoint WallNow() { return clk_->Now().wall; }

  std::unique_ptr<sqlite::Pool> pool_;
  std::shared_ptr<const RecordSigner> signer_;
  std::string path_;
  clock::Clock* clk_ = nullptr;
  bool read_only_ = false;
  sqlite::OpenCount open_count_;
};

// The read-only held-outcomes statement for the columns that exist.
std::string HeldOutcomesQuery(bool has_rule_id, bool has_match_class, bool has_hold_id, bool has_expired_then);
// Nine-fraction form first, then RFC 3339; the zero time otherwise.
TimePoint ParseOutcomeTime(const std::optional<std::string>& text);
// "unknown" 1, "no_execution_observed" 2, "ran_unverified" 3, "ran" 4, else 0.
int ExpiryOutcomeRank(std::string_view label);

}  // namespace tovra::approval
