// The daemon's one active policy pack: the holder (a decoded pack that is
// never changed once held, swapped whole on adoption), the refusal notes,
// the evaluation of one action against the held pack, the adoption ladder
// with its anti-rollback floors, the refresh from the control plane, the
// reload of the last signed pack at boot, the legacy tier-1 cache and the
// reports for health and heartbeat.
//
// Safe for concurrent use: evaluations and reports take the read lock only
// to copy a shared reference; adoption and refusal notes take the write
// lock. Refresh, boot reload and legacy cache are not run at the same time
// by their callers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/cloud/client.h"
#include "internal/cloud/enforcement_result.h"
#include "internal/errors/error.h"
#include "internal/packlife/records.h"
#include "internal/packwire/eval.h"
#include "internal/packwire/pack.h"
#include "internal/packwire/selftest.h"

namespace tovra::packlife {

// What the control plane serves; the cloud client implements it.
class PackFetcher {
 public:
  virtual ~PackFetcher() = default;
  virtual Result<cloud::ActivePack> FetchActivePack(std::string_view held_digest) = 0;
  virtual Result<cloud::ActivePack> FetchActivePackTier1(std::string_view digest) = 0;
  // The org this host is enrolled to; empty when not enrolled.
  virtual std::string OrgID() = 0;
};

// The cloud client as a fetcher.
class ClientFetcher final : public PackFetcher {
 public:
  explicit ClientFetcher(std::shared_ptr<cloud::Client> client) : client_(std::move(client)) {}
  Result<cloud::ActivePack> FetchActivePack(std::string_view d) override { return client_->FetchActivePack(d); }
  Result<cloud::ActivePack> FetchActivePackTier1(std::string_view d) override {
    return client_->FetchActivePackTier1(d);
  }
  std::string OrgID() override;

 private:
  std::shared_ptr<cloud::Client> client_;
};

// Counts adoptions of a new digest. Bump never blocks: the wake is one slot
// that a waiter empties, so bumps while nobody waits fold into one.
class PackGeneration {
 public:
  std::uint64_t Current() const { return gen_.load(); }
  void Bump();
  // Waits for a bump after the last one taken, or until the deadline; true
  // when woken by a bump.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::atomic<std::uint64_t> gen_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The answer of one evaluation against the held pack.
struct PackEval {
  cloud::EnforcementResult result;
  bool enforce = false;
  bool expired = false;
  std::string digest;
  bool held = false;
};

// The policy-pack block of the health record.
struct PackState {
  std::string source;  // "pack" or "legacy"
  bool adopted = false;
  bool signature_verified = false;
  std::string digest;
  std::int64_t serial = 0;
  int rules = 0;
  SysTime adopted_at{};
  std::string last_refusal_reason;
  SysTime last_refusal_at{};
  std::int64_t refusals = 0;
  std::string self_test;
  int rules_live = 0;
  int rules_never_fire_mixed_kinds = 0;
  std::vector<std::string> rules_unfirable;
  bool kernel_supported = false;
  std::string kernel_self_test;
  int kernel_rules_lowered = 0;
  int kernel_rules_blocking = 0;
  std::vector<std::string> kernel_rules_refused;
};

// Whether this build lowers packs into the endpoint extension's kernel
// policy: not on this build.
bool KernelLaneSupported();

struct HolderOptions {
  std::string data_dir;  // empty: no records
  clock::Clock* clock = nullptr;  // null: the system clock
  std::shared_ptr<PackGeneration> generation;  // null: a private one
  // The tenant pin's seed org and its admission; an empty seed skips the pin.
  std::string tenant_pin_seed;
  std::function<bool(std::string_view payload, std::string_view tenant)> pin_admit;
  // Container run mode's workload id; never set on this build.
  std::string run_workload_id;
  // Refusals of the record files taken earlier (RecordStore::ReloadRefusals),
  // before anything else in the process touched their modes; the boot reload
  // also checks each file as it stands then.
  std::map<std::string, std::string> record_refusals;
  // Lowers the adopted pack into kernel policy; nothing on this build.
  std::function<void(bool is_signed, const packwire::Pack&)> refresh_kernel_policy;
};

class ActivePack {
 public:
  explicit ActivePack(HolderOptions options);

  std::string HeldDigest() const;
  // The held pack (null when none) and its digest, taken together.
  std::pair<std::shared_ptr<const packwire::Pack>, std::string> HeldPack() const;
  std::string HeldSignedTenant() const;
  // The held pack (null when none), its digest and whether it was adopted
  // signed, taken together.
  struct Held {
    std::shared_ptr<const packwire::Pack> pack;
    std::string digest;
    bool is_signed = false;
  };
  Held HeldState() const;
  void NotePackRefusal(std::string_view word);

  // Evaluates the event built from a hook frame.
  PackEval Evaluate(const packwire::Event& event, bool tenant_enforce) const;

  // The adoption ladder; success shows as HeldDigest() == digest.
  void Install(std::string_view body, std::string_view digest, bool is_unsigned, const packwire::Pack& pack,
               std::string_view signature, std::string_view key_id);
  // Fetch, verify, check the tenant, adopt, then the legacy cache.
  void Refresh(PackFetcher* fetcher);
  // Boot: the last signed pack from the records. fetcher may be null.
  void ReloadPersisted(PackFetcher* fetcher);
  // The records to try, in order; a record file refused by its owner or mode
  // is left out with one warning and sets *refused.
  std::vector<PackAdoptionRecord> PersistedCandidates(bool* refused = nullptr) const;
  void SyncLegacyCache(PackFetcher* fetcher);
  // Container run mode, after it adopted a pack: the legacy record for older
  // readers when the pack is signed, there is a data folder and the body
  // uses only tier-1 features; otherwise nothing, silently.
  void RecordLegacyIfTier1(std::string_view body, std::string_view digest, const packwire::Pack& pack,
                           std::string_view signature, std::string_view key_id);

  PackState Snapshot(bool pack_source) const;
  std::optional<cloud::HeartbeatPack> HeartbeatReport() const;

  const RecordStore& records() const { return records_; }
  PackGeneration& generation() { return *gen_; }

 private:
  struct ReloadOutcome {
    bool installed = false;
    bool failed = false;
  };
  ReloadOutcome ReloadRecord(PackFetcher* fetcher, const PackAdoptionRecord& r);
  bool SignedHistory() const;
  // Under the write lock.
  std::string VariantFloorRefusal(const RevisionFloor& floor, bool is_unsigned, const packwire::Pack& pack) const;
  void NoteRefusalLocked(std::string_view word);
  SysTime Now() const { return clock_->Now().wall; }

  HolderOptions opts_;
  RecordStore records_;
  clock::Clock* clock_;
  std::shared_ptr<PackGeneration> gen_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const packwire::Pack> pack_;
  std::string digest_;
  bool signed_ = false;
  std::int64_t serial_ = 0;
  int rules_ = 0;
  packwire::SelfTestResult self_test_;
  std::string variant_workload_;
  std::int64_t variant_revision_ = 0;
  SysTime adopted_at_{};
  std::int64_t refusals_ = 0;
  std::string refused_why_;
  SysTime refused_at_{};
};

// Logs the warning of a workload-variant refusal word.
void LogVariantRefusal(std::string_view word, std::int64_t adopted_revision, const packwire::Pack& pack);

}  // namespace tovra::packlife
