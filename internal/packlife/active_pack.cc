#include "internal/packlife/active_pack.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/log/log.h"
#include "internal/packlife/finding.h"
#include "internal/packwire/decode.h"
#include "internal/packwire/needle.h"
#include "internal/packwire/tiers.h"
#include "internal/packwire/verify.h"

namespace tovra::packlife {
namespace {

constexpr std::string_view kKeepPrior = "keeping the prior verified pack";

std::string ActionFor(std::string_view disposition) {
  if (disposition == packwire::kDispositionWouldBlock) return "block";
  if (disposition == packwire::kDispositionWouldAsk) return "require_approval";
  return "flag";
}

bool AnyEnforceMode(const packwire::Pack& pack) {
  if (pack.mode == packwire::kModeEnforce) return true;
  return std::any_of(pack.rules.begin(), pack.rules.end(),
                     [](const packwire::Rule& r) { return r.mode == packwire::kModeEnforce; });
}

std::string WorkloadOf(const packwire::Pack& pack) { return pack.container ? pack.container->workload_id : ""; }

std::vector<std::string> Unfirable(const packwire::SelfTestResult& st) {
  std::vector<std::string> out;
  for (const auto* list : {&st.dead, &st.blind, &st.unrealistic, &st.unsynthesisable}) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace

std::string ClientFetcher::OrgID() { return client_->OrgID(); }

void PackGeneration::Bump() {
  gen_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool PackGeneration::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  const bool woke = cv_.wait_for(lock, d, [this] { return pending_; });
  pending_ = false;
  return woke;
}

bool KernelLaneSupported() { return false; }

ActivePack::ActivePack(HolderOptions options)
    : opts_(std::move(options)),
      records_(opts_.data_dir),
      clock_(opts_.clock ? opts_.clock : &clock::System()),
      gen_(opts_.generation ? opts_.generation : std::make_shared<PackGeneration>()) {}

std::string ActivePack::HeldDigest() const {
  std::shared_lock lock(mu_);
  return digest_;
}

std::pair<std::shared_ptr<const packwire::Pack>, std::string> ActivePack::HeldPack() const {
  std::shared_lock lock(mu_);
  return {pack_, digest_};
}

ActivePack::Held ActivePack::HeldState() const {
  std::shared_lock lock(mu_);
  return {pack_, digest_, signed_};
}

std::string ActivePack::HeldSignedTenant() const {
  std::shared_lock lock(mu_);
  if (!pack_ || !signed_) return "";
  return pack_->tenant_id;
}

void ActivePack::NoteRefusalLocked(std::string_view word) {
  ++refusals_;
  refused_why_ = std::string(word);
  refused_at_ = Now();
}

void ActivePack::NotePackRefusal(std::string_view word) {
  std::unique_lock lock(mu_);
  NoteRefusalLocked(word);
}

PackEval ActivePack::Evaluate(const packwire::Event& event, bool tenant_enforce) const {
  std::shared_ptr<const packwire::Pack> pack;
  std::string digest;
  bool is_signed = false;
  {
    std::shared_lock lock(mu_);
    pack = pack_;
    digest = digest_;
    is_signed = signed_;
  }
  PackEval out;
  if (!pack) return out;
  out.held = true;
  out.digest = std::move(digest);
  const packwire::EvalResult r = packwire::Evaluate(*pack, event, Now());
  if (r.findings.empty()) {
    out.result.action = "allow";
    out.enforce = is_signed && r.mode == packwire::kModeEnforce;
    out.expired = is_signed && r.expired;
    return out;
  }
  const PickedFinding best = PickPackFinding(is_signed, tenant_enforce, r);
  out.enforce = best.enforce;
  out.expired = best.expired;
  cloud::EnforcementResult& e = out.result;
  e.policy_id = "policy-pack";
  e.policy_name = "policy pack";
  e.action = ActionFor(best.finding.disposition);
  e.rule_id = best.finding.rule_id;
  e.origin = best.finding.origin;
  e.inherited = best.finding.inherited;
  e.rule_title = best.finding.title;
  e.matched_on = best.finding.matched_on;
  e.hold_matched_on = HoldFindingsMatchedOn(is_signed, tenant_enforce, r);
  for (const packwire::Rule& rule : pack->rules) {
    if (rule.id != best.finding.rule_id) continue;
    const packwire::NeedleResult n = packwire::Needle(rule.match, event);
    if (n.found) {
      e.needle_kind = n.kind;
      e.needle_pattern = n.pattern;
      break;
    }
  }
  return out;
}

bool ActivePack::SignedHistory() const {
  {
    std::shared_lock lock(mu_);
    if (pack_ && signed_) return true;
  }
  return records_.RecordedSignature();
}

std::string ActivePack::VariantFloorRefusal(const RevisionFloor& floor, bool is_unsigned,
                                            const packwire::Pack& pack) const {
  const std::string workload = WorkloadOf(pack);
  if (!workload.empty()) {
    if (!opts_.run_workload_id.empty() && opts_.run_workload_id != workload) return "workload";
    std::int64_t f = floor.floor;
    if (variant_workload_ == workload && variant_revision_ > f && (signed_ || is_unsigned)) f = variant_revision_;
    if (pack.container->settings_revision < f) return "rollback";
    return "";
  }
  if (!variant_workload_.empty() || floor.variant_recorded) return "workload_variant_required";
  return "";
}

void LogVariantRefusal(std::string_view word, std::int64_t adopted_revision, const packwire::Pack& pack) {
  const packwire::ContainerSection c = pack.ContainerOrDefault();
  if (word == "rollback") {
    log::Warn(
        "active-pack ROLLBACK refused: served settings_revision {} for workload \"{}\" is older than the adopted "
        "revision {} — keeping the held pack",
        c.settings_revision, c.workload_id, adopted_revision);
  } else if (word == "workload") {
    log::Warn("active-pack refused: the served pack is a variant for workload \"{}\", not this run's — keeping the "
              "held pack",
              c.workload_id);
  } else if (word == "workload_variant_required") {
    log::Warn(
        "active-pack refused: the served pack carries no workload identity but a workload variant has been adopted "
        "— an organisation variant never replaces it mid-run; keeping the held pack");
  }
}

void ActivePack::Install(std::string_view body, std::string_view digest, bool is_unsigned,
                         const packwire::Pack& pack, std::string_view signature, std::string_view key_id) {
  if (is_unsigned) {
    std::string reason;
    if (pack.container) {
      reason = "it carries a container section (approval key / workload identity / egress material)";
    } else if (AnyEnforceMode(pack)) {
      reason = "an enforce mode (pack or inherited rule) arrived unsigned";
    } else if (SignedHistory()) {
      reason = "this host has already adopted a SIGNED pack, so the digest-only interim is closed for it";
    }
    if (!reason.empty()) {
      log::Warn(
          "active-pack REFUSED: the control plane served NO signature and {} — an unsigned pack is adopted only as "
          "an inert shadow pack on a host that has never seen a signature; keeping the prior verified pack (serial "
          "{}, tenant \"{}\")",
          reason, pack.serial, pack.tenant_id);
      NotePackRefusal("unsigned");
      return;
    }
  }
  packwire::SelfTestResult st = packwire::SelfTest(pack);
  if (st.never_fires_mixed_kinds > 0) {
    log::Warn("active-pack: {} rule(s) mix hook-only matcher kinds with OS-action kinds and can never fire ({}): [{}]",
              st.never_fires_mixed_kinds, "rule_never_fires_mixed_kinds", fmt::join(st.mixed_kinds, " "));
  }
  const std::int64_t serial_floor = records_.SerialFloor(pack.tenant_id);
  const std::string workload = WorkloadOf(pack);
  const RevisionFloor rev_floor = records_.RevisionFloorFor(pack.tenant_id, workload);

  const SysTime now = Now();
  {
    std::unique_lock lock(mu_);
    std::int64_t floor = serial_floor;
    if (pack_ && serial_ > floor && (signed_ || is_unsigned)) floor = serial_;
    if (pack.serial < floor) {
      const bool none_held = !pack_;
      NoteRefusalLocked("rollback");
      lock.unlock();
      if (none_held) {
        log::Warn(
            "active-pack ROLLBACK refused: served serial {} is older than serial {}, the newest SIGNED serial this "
            "host adopted before its last restart — this host holds NO pack (its cached copy of serial {} did not "
            "re-verify at boot) and the pack judge is off until a serial >= {} is served. If the lower serial is "
            "intended (console rollback or a restore), re-publish it at a higher serial",
            pack.serial, floor, floor, floor);
      } else {
        log::Warn("active-pack ROLLBACK refused: served serial {} is older than the held serial {} — keeping the held "
                  "pack",
                  pack.serial, floor);
      }
      return;
    }
    const std::string word = VariantFloorRefusal(rev_floor, is_unsigned, pack);
    if (!word.empty()) {
      const std::int64_t adopted = std::max(variant_revision_, rev_floor.floor);
      NoteRefusalLocked(word);
      lock.unlock();
      LogVariantRefusal(word, adopted, pack);
      return;
    }
    const bool changed = digest_ != digest;
    pack_ = std::make_shared<const packwire::Pack>(pack);
    digest_ = std::string(digest);
    if (changed) gen_->Bump();
    signed_ = !is_unsigned;
    serial_ = pack.serial;
    rules_ = static_cast<int>(pack.rules.size());
    self_test_ = st;
    variant_workload_ = workload;
    variant_revision_ = workload.empty() ? 0 : pack.container->settings_revision;
    adopted_at_ = now;
  }
  if (!is_unsigned) {
    records_.SavePackRecord(kWireRecordFile,
                            {pack.tenant_id, pack.serial, std::string(digest), std::string(signature),
                             std::string(key_id), std::string(body), now});
    if (!workload.empty()) {
      records_.SaveVariantRecord(
          {pack.tenant_id, workload, pack.container->settings_revision, std::string(digest), now});
    }
    log::Info("adopted active policy pack (serial={}, {} rules, digest={})", pack.serial, pack.rules.size(), digest);
  } else {
    log::Warn(
        "adopted active policy pack (serial={}, {} rules, digest={}) — DIGEST-VERIFIED ONLY, the control plane served "
        "NO signature; TOLERATED because the pack is an inert shadow pack with no container section and this host "
        "has never adopted a signed pack (unsigned ramp)",
        pack.serial, pack.rules.size(), digest);
  }
  const packwire::Verdict verdict = st.GetVerdict();
  if (verdict != packwire::kVerdictArmed) {
    std::string example;
    for (const auto* list : {&st.unrealistic, &st.dead, &st.unsynthesisable}) {
      if (!list->empty()) {
        example = " (e.g. " + list->front() + ")";
        break;
      }
    }
    log::Warn(
        "adopted pack CANNOT ENFORCE as expected: {} — {} of {} rules can fire{}. The pack is genuine; the rules are "
        "not all capable. Run `tovra status` for the list.",
        verdict, st.live, pack.rules.size(), example);
  }
  if (opts_.refresh_kernel_policy) opts_.refresh_kernel_policy(!is_unsigned, pack);
}

void ActivePack::Refresh(PackFetcher* fetcher) {
  if (fetcher == nullptr) return;
  auto served = fetcher->FetchActivePack(HeldDigest());
  if (!served) {
    log::Warn("active-pack fetch failed: {} — {}", served.error().Text(), kKeepPrior);
    NotePackRefusal("fetch");
    return;
  }
  if (!served->not_modified && !served->body.empty()) {
    if (auto st = packwire::VerifyDigest(served->body, served->digest); !st) {
      log::Warn("active-pack digest verify failed: {} — {}", st.error().Text(), kKeepPrior);
      NotePackRefusal("digest");
      return;
    }
    bool is_unsigned = false;
    std::string key_id = served->key_id;
    auto kid = packwire::VerifySignatureKID(served->body, served->signature, served->key_id);
    if (!kid) {
      if (!Is(kid.error(), packwire::kErrNoSignature)) {
        log::Warn("active-pack SIGNATURE verify failed: {} — {}", kid.error().Text(), kKeepPrior);
        NotePackRefusal("signature");
        return;
      }
      is_unsigned = true;
    } else {
      key_id = *kid;
    }
    auto pack = packwire::DecodePack(served->body);
    if (!pack) {
      log::Warn("active-pack decode failed: {} — {}", pack.error().Text(), kKeepPrior);
      NotePackRefusal("decode");
      return;
    }
    std::string enrolled = fetcher->OrgID();
    if (enrolled.empty()) enrolled = HeldSignedTenant();
    if (!enrolled.empty() && enrolled != pack->tenant_id) {
      log::Warn(
          "active-pack REFUSED: pack tenant_id \"{}\" is not this host's enrolled org — a signed pack for another "
          "tenant verifies identically under the fleet key; keeping the prior verified pack",
          pack->tenant_id);
      NotePackRefusal("tenant");
      return;
    }
    if (!opts_.tenant_pin_seed.empty() && pack->tenant_id != opts_.tenant_pin_seed && opts_.pin_admit &&
        !opts_.pin_admit("signed policy pack (against tenant_pin_org_id)", pack->tenant_id)) {
      NotePackRefusal("tenant");
      return;
    }
    Install(served->body, served->digest, is_unsigned, *pack, served->signature, key_id);
  }
  SyncLegacyCache(fetcher);
}

std::vector<PackAdoptionRecord> ActivePack::PersistedCandidates(bool* refused) const {
  std::vector<PackAdoptionRecord> out;
  auto load = [&](std::string_view name) -> std::optional<PackAdoptionRecord> {
    auto early = opts_.record_refusals.find(std::string(name));
    const std::string why = early != opts_.record_refusals.end() ? early->second : records_.ReloadRefusal(name);
    if (why.empty()) return records_.LoadPackRecord(name);
    log::Warn("policy pack adoption record {} refused at boot: {} — NOT reloaded",
              (std::filesystem::path(records_.dir()) / std::string(name)).string(), why);
    if (refused != nullptr) *refused = true;
    return std::nullopt;
  };
  auto wire = load(kWireRecordFile);
  auto legacy = load(kLegacyRecordFile);
  const bool has_wire = wire && !wire->pack_body.empty();
  const bool has_legacy = legacy && !legacy->pack_body.empty();
  if (has_wire && has_legacy && wire->serial < legacy->serial) {
    out.push_back(std::move(*legacy));
    out.push_back(std::move(*wire));
    return out;
  }
  if (has_wire) out.push_back(std::move(*wire));
  if (has_legacy) out.push_back(std::move(*legacy));
  return out;
}

ActivePack::ReloadOutcome ActivePack::ReloadRecord(PackFetcher* fetcher, const PackAdoptionRecord& r) {
  if (r.signature.empty()) {
    log::Info("pack adoption record (serial {}) carries no signature — floor kept, body not reloaded", r.serial);
    return {};
  }
  if (auto st = packwire::VerifyDigest(r.pack_body, r.digest); !st) {
    log::Warn("cached policy pack (serial {}) did not re-verify at boot: {} — NOT reloaded; this host holds no pack "
              "until the platform serves serial >= {}",
              r.serial, st.error().Text(), r.serial);
    return {false, true};
  }
  auto kid = packwire::VerifyPersistedSignature(r.pack_body, r.signature, r.signing_key_id);
  if (!kid) {
    log::Warn("cached policy pack (serial {}) signature did not re-verify at boot: {} — NOT reloaded; this host holds "
              "no pack until the platform serves serial >= {}",
              r.serial, kid.error().Text(), r.serial);
    return {false, true};
  }
  auto pack = packwire::DecodePack(r.pack_body);
  if (!pack || pack->tenant_id != r.tenant_id || pack->serial != r.serial) {
    log::Warn("cached policy pack (serial {}) does not decode to the pack its record describes ({}) — NOT reloaded",
              r.serial, pack ? std::string("<nil>") : std::string(pack.error().Text()));
    return {false, true};
  }
  if (fetcher != nullptr) {
    const std::string org = fetcher->OrgID();
    if (!org.empty() && org != pack->tenant_id) {
      log::Info("cached policy pack belongs to tenant \"{}\", this host is enrolled to another org — not reloaded; the "
                "next heartbeat fetches the current pack",
                pack->tenant_id);
      return {};
    }
  }
  Install(r.pack_body, r.digest, false, *pack, r.signature, *kid);
  if (HeldDigest() != r.digest) return {};
  log::Info("reloaded the last signed policy pack from disk (serial={}, {} rules) — the pack judge is on before the "
            "first heartbeat",
            pack->serial, pack->rules.size());
  return {true, false};
}

void ActivePack::ReloadPersisted(PackFetcher* fetcher) {
  if (!opts_.run_workload_id.empty()) return;
  bool failed = false;
  for (const PackAdoptionRecord& r : PersistedCandidates(&failed)) {
    const ReloadOutcome o = ReloadRecord(fetcher, r);
    failed = failed || o.failed;
    if (o.installed) break;
  }
  if (failed) NotePackRefusal("cache");
}

void ActivePack::RecordLegacyIfTier1(std::string_view body, std::string_view digest, const packwire::Pack& pack,
                                     std::string_view signature, std::string_view key_id) {
  if (signature.empty() || records_.dir().empty() || !packwire::IsTier1Body(body, pack)) return;
  records_.SavePackRecord(kLegacyRecordFile, {pack.tenant_id, pack.serial, std::string(digest), std::string(signature),
                                              std::string(key_id), std::string(body), Now()});
}

void ActivePack::SyncLegacyCache(PackFetcher* fetcher) {
  if (fetcher == nullptr || records_.dir().empty()) return;
  std::string tenant;
  std::int64_t serial = 0;
  {
    std::shared_lock lock(mu_);
    if (!pack_ || !signed_) return;
    tenant = pack_->tenant_id;
    serial = serial_;
  }
  std::string conditional;
  auto legacy = records_.LoadPackRecord(kLegacyRecordFile);
  if (legacy && legacy->tenant_id == tenant && !legacy->signature.empty() && !legacy->pack_body.empty()) {
    const bool digest_ok = packwire::VerifyDigest(legacy->pack_body, legacy->digest).has_value();
    if (legacy->serial == serial && digest_ok &&
        packwire::VerifyPersistedSignature(legacy->pack_body, legacy->signature, legacy->signing_key_id)) {
      return;
    }
    if (legacy->serial != serial && digest_ok) conditional = legacy->digest;
  }
  const std::string file(kLegacyRecordFile);
  auto served = fetcher->FetchActivePackTier1(conditional);
  if (!served) {
    log::Warn("tier-1 pack fetch for the legacy cache failed: {} — keeping the previous {}", served.error().Text(),
              file);
    return;
  }
  if (served->not_modified || served->body.empty()) return;
  if (auto st = packwire::VerifyDigest(served->body, served->digest); !st) {
    log::Warn("tier-1 pack for the legacy cache: digest verify failed: {} — keeping the previous {}",
              st.error().Text(), file);
    return;
  }
  auto kid = packwire::VerifySignatureKID(served->body, served->signature, served->key_id);
  if (!kid) {
    log::Warn("tier-1 pack for the legacy cache: signature did not verify: {} — keeping the previous {}",
              kid.error().Text(), file);
    return;
  }
  auto pack = packwire::DecodePack(served->body);
  if (pack && pack->tenant_id == tenant && pack->serial == serial) {
    if (packwire::IsTier1Body(served->body, *pack)) {
      records_.SavePackRecord(kLegacyRecordFile,
                              {tenant, serial, served->digest, served->signature, *kid, served->body, Now()});
    } else {
      log::Warn("tier-1 pack for the legacy cache carries fields above wire tier 1 (the platform did not serve the "
                "tier-1 variant) — keeping the previous {}",
                file);
    }
    return;
  }
  log::Warn("tier-1 pack for the legacy cache is not the held pack's variant (decode={}, tenant \"{}\" serial {} vs "
            "held \"{}\" serial {}) — keeping the previous {}",
            pack ? std::string("<nil>") : std::string(pack.error().Text()), pack ? pack->tenant_id : "",
            pack ? pack->serial : 0, tenant, serial, file);
}

PackState ActivePack::Snapshot(bool pack_source) const {
  PackState s;
  s.source = pack_source ? "pack" : "legacy";
  std::shared_lock lock(mu_);
  s.last_refusal_reason = refused_why_;
  s.last_refusal_at = refused_at_;
  s.refusals = refusals_;
  if (!pack_) return s;
  s.adopted = true;
  s.signature_verified = signed_;
  s.digest = digest_;
  s.serial = serial_;
  s.rules = rules_;
  s.adopted_at = adopted_at_;
  s.self_test = self_test_.GetVerdict();
  s.rules_live = self_test_.live;
  s.rules_never_fire_mixed_kinds = self_test_.never_fires_mixed_kinds;
  s.rules_unfirable = Unfirable(self_test_);
  s.kernel_supported = KernelLaneSupported();
  s.kernel_self_test = self_test_.kernel.GetVerdict();
  s.kernel_rules_lowered = self_test_.kernel.lowered;
  s.kernel_rules_blocking = self_test_.kernel.blocking;
  s.kernel_rules_refused = self_test_.kernel.refused;
  return s;
}

std::optional<cloud::HeartbeatPack> ActivePack::HeartbeatReport() const {
  std::shared_lock lock(mu_);
  if (!pack_) return std::nullopt;
  cloud::HeartbeatPack h;
  h.serial = serial_;
  h.digest = digest_;
  h.cohort = pack_->cohort;
  h.inherited_rule_count =
      static_cast<int>(std::count_if(pack_->rules.begin(), pack_->rules.end(),
                                     [](const packwire::Rule& r) { return r.Inherited(); }));
  return h;
}

}  // namespace tovra::packlife
