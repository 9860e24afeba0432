#include "internal/packlife/exec_confirm.h"

#include <algorithm>
#include <array>
#include <condition_variable>

#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/packlife/active_pack.h"

namespace tovra::packlife {
namespace {

struct RowKind {
  std::string_view outcome;
  std::string_view reason;
  std::array<std::string_view, 2> via;  // "" stands for an empty via
  int vias;
};

constexpr std::array<RowKind, 22> kRowKinds = {{
    {"pending", "", {"", ""}, 1},
    {"exec-confirmed", "literal", {"name", "identity"}, 2},
    {"exec-confirmed", "shell_text", {"name", ""}, 1},
    {"exec-confirmed", "shell_word", {"name", ""}, 1},
    {"exec-cleared", "clean_miss", {"name", "identity"}, 2},
    {"unconfirmed", "interpreter_inline", {"name", "identity"}, 2},
    {"unconfirmed", "identity_mismatch", {"name", ""}, 1},
    {"unconfirmed", "identity_unavailable", {"name", ""}, 1},
    {"unconfirmed", "argv_missing", {"", ""}, 1},
    {"unconfirmed", "argv_truncated", {"", ""}, 1},
    {"unconfirmed", "argv_mask_failed_closed", {"", ""}, 1},
    {"unconfirmed", "matched_token_masked", {"", ""}, 1},
    {"unconfirmed", "not_applicable", {"", ""}, 1},
    {"unconfirmed", "no_exec_in_window", {"", ""}, 1},
    {"unconfirmed", "anchor_pid_reused", {"", ""}, 1},
    {"unconfirmed", "anchor_exited", {"", ""}, 1},
    {"unconfirmed", "anchor_unknown_to_registry", {"", ""}, 1},
    {"unconfirmed", "no_anchor_pid", {"", ""}, 1},
    {"unconfirmed", "pack_changed", {"", ""}, 1},
    {"unconfirmed", "rule_not_in_active_pack", {"", ""}, 1},
    {"unconfirmed", "pending_cap", {"", ""}, 1},
    {"unconfirmed", kNoVisibilityLabel, {"", ""}, 1},
}};

}  // namespace

bool ExecConfirmRowKindGate(std::string_view op, std::string_view outcome, std::string_view reason,
                            std::string_view via) {
  for (const RowKind& k : kRowKinds) {
    if (k.outcome != outcome || k.reason != reason) continue;
    for (int i = 0; i < k.vias; ++i) {
      if (k.via[i] == via) return true;
    }
  }
  log::Warn("exec confirm: {} wrote a row kind outside execConfirmRowKinds: outcome=\"{}\" reason=\"{}\" via=\"{}\"",
            op, outcome, reason, via);
  return false;
}

std::pair<packwire::Pack, std::string> ExecConfirmRuleFor(const ActivePack& holder, std::string_view rule_key,
                                                          std::string_view digest) {
  auto [pack, held_digest] = holder.HeldPack();
  if (!pack) return {packwire::Pack{}, "rule_not_in_active_pack"};
  packwire::Pack copy = *pack;
  copy.rules.clear();
  if (!digest.empty() && !held_digest.empty() && digest != held_digest) return {copy, "pack_changed"};
  for (const packwire::Rule& r : pack->rules) {
    if (r.id == rule_key) {
      copy.rules.push_back(r);
      return {copy, ""};
    }
  }
  return {copy, "rule_not_in_active_pack"};
}

bool WantsExecConfirm(const std::vector<std::string>& matched_on) {
  return std::find(matched_on.begin(), matched_on.end(), kDynRecordedArgsAny) != matched_on.end();
}

Result<bool> ExecConfirmSwitch(bool on, bool refused) {
  if (refused) {
    return Fail(Errorf("{} is refused (/health file_telemetry.config_errors says why)", kExecConfirmKey));
  }
  return on;
}

ExecConfirmer::ExecConfirmer(std::shared_ptr<execconfirm::ExecConfirmStore> store, clock::Clock& clock,
                             bool lane_supported, ExecConfirmerDeps deps)
    : store_(std::move(store)), clock_(clock), lane_supported_(lane_supported), deps_(std::move(deps)) {}

ExecConfirmer::~ExecConfirmer() { Stop(); }

std::int64_t ExecConfirmer::Insert(const execconfirm::ExecConfirmation& row) {
  if (!store_) return 0;
  auto id = store_->Insert(row);
  if (!id) {
    log::Warn("exec confirm: insert for rule {} failed: {}", row.rule_id, id.error().Text());
    return 0;
  }
  ExecConfirmRowKindGate("insert", row.outcome.empty() ? "pending" : row.outcome, row.reason, "");
  return *id;
}

void ExecConfirmer::Count(const std::string& rule_key, std::string_view outcome, std::string_view via) {
  std::lock_guard lock(mu_);
  ExecConfirmTally& t = tallies_[rule_key];
  if (outcome == "exec-cleared") {
    ++t.cleared;
  } else if (outcome == "exec-confirmed") {
    ++t.confirmed;
  } else {
    ++t.unconfirmed;
  }
  if (via == "identity") ++t.identity_match;
}

std::int64_t ExecConfirmer::Seed(const ExecSeedRequest& req) {
  const execconfirm::Time now = clock_.Now().wall;
  execconfirm::ExecConfirmation row;
  row.finding_id = req.finding_id;
  row.rule_id = req.rule_key;
  row.pack_serial = req.pack.serial;
  row.pack_digest = req.pack_digest;
  row.session_uuid = req.session_uuid;
  row.hook_pid = req.anchor_pid;
  row.created_at = now;
  row.window_until = now + kExecConfirmWindow;
  row.expires_at = now + kExecConfirmRetain;
  std::string reason;
  if (!lane_supported_) {
    reason = std::string(kNoVisibilityLabel);
  } else {
    reason = req.refusal;
    if (reason.empty() && req.anchor_pid <= 0) reason = "no_anchor_pid";
  }
  if (!reason.empty()) {
    row.outcome = "unconfirmed";
    row.reason = reason;
    const std::int64_t id = Insert(row);
    Count(req.rule_key, "unconfirmed", "");
    return id;
  }
  std::int64_t anchor_ver = 0;
  if (deps_.lineage) {
    const std::optional<std::int64_t> ver = deps_.lineage->LookupOwn(req.anchor_pid);
    if (!ver) {
      row.outcome = "unconfirmed";
      row.reason = "anchor_unknown_to_registry";
      const std::int64_t id = Insert(row);
      Count(req.rule_key, "unconfirmed", "");
      return id;
    }
    anchor_ver = *ver;
    row.hook_pid_version = *ver;
  }
  const std::int64_t id = Insert(row);
  if (id == 0) return 0;
  auto entry = std::make_shared<Pending>();
  entry->id = id;
  entry->finding_id = req.finding_id;
  entry->rule_key = req.rule_key;
  entry->pack = req.pack;
  if (req.pack.rules.size() == 1) entry->globs = ExecConfirmRuleGlobs(req.hook_programs, req.pack.rules[0].match);
  entry->tool = req.tool;
  entry->session_uuid = req.session_uuid;
  entry->anchor_pid = req.anchor_pid;
  entry->anchor_known = deps_.lineage != nullptr;
  entry->anchor_ver = anchor_ver;
  entry->created_at = now;
  entry->window_until = row.window_until;
  std::shared_ptr<Pending> evicted;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(entry);
    if (pending_.size() > kExecConfirmPendingCap) {
      evicted = pending_.front();
      pending_.erase(pending_.begin());
    }
  }
  if (evicted) Settle(evicted, {.outcome = "unconfirmed", .reason = "pending_cap"});
  return id;
}

void ExecConfirmer::Settle(const std::shared_ptr<Pending>& entry, const execconfirm::ExecSettlement& s) {
  {
    std::lock_guard lock(mu_);
    std::erase(pending_, entry);
  }
  if (store_) {
    auto changed = store_->Settle(entry->id, s);
    if (!changed) {
      log::Warn("exec confirm: settle {} failed: {}", entry->id, changed.error().Text());
      return;
    }
    if (!*changed) return;
    ExecConfirmRowKindGate("settle", s.outcome, s.reason, s.via);
  }
  Count(entry->rule_key, s.outcome, s.via);
}

std::int64_t ExecConfirmer::Sweep(execconfirm::Time now) {
  std::vector<std::shared_ptr<Pending>> closed;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : pending_) {
      if (e->window_until < now) closed.push_back(e);
    }
  }
  for (const auto& e : closed) {
    execconfirm::ExecSettlement s{.outcome = "unconfirmed", .reason = "no_exec_in_window"};
    {
      std::lock_guard lock(mu_);
      if (e->candidate) s = *e->candidate;
    }
    Settle(e, s);
  }
  if (store_) {
    auto expired = store_->ExpirePending(now, "no_exec_in_window");
    if (expired && *expired > 0) ExecConfirmRowKindGate("expire", "unconfirmed", "no_exec_in_window", "");
    (void)store_->Sweep(now);
  }
  return static_cast<std::int64_t>(closed.size());
}

void ExecConfirmer::Observe(const ExecEvent& event) {
  if (event.type != "exec") return;
  std::vector<std::shared_ptr<Pending>> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = pending_;
  }
  if (snapshot.empty()) return;
  const execconfirm::Time now = clock_.Now().wall;
  for (const auto& entry : snapshot) {
    if (auto depth = Joins(entry, now, event)) JudgeAndSettle(entry, *depth, now, event);
  }
}

std::optional<std::int64_t> ExecConfirmer::Joins(const std::shared_ptr<Pending>& entry, execconfirm::Time now,
                                                 const ExecEvent& event) {
  if (now > entry->window_until) return std::nullopt;
  if (std::string gone = AnchorGone(*entry); !gone.empty()) {
    Settle(entry, {.outcome = "unconfirmed", .reason = gone});
    return std::nullopt;
  }
  std::optional<std::int64_t> depth = Descends(*entry, event);
  if (!depth) return std::nullopt;
  if (deps_.sessions && !entry->session_uuid.empty()) {
    // An exec the tracker puts in no session still joins.
    const std::optional<std::string> session = deps_.sessions->CloudSessionOf(event.pid);
    if (session && *session != entry->session_uuid) return std::nullopt;
  }
  return depth;
}

std::string ExecConfirmer::AnchorGone(const Pending& entry) const {
  if (!deps_.lineage || !entry.anchor_known) return {};
  const std::optional<std::int64_t> ver = deps_.lineage->LookupOwn(entry.anchor_pid);
  if (!ver) return "anchor_exited";
  if (*ver != entry.anchor_ver) return "anchor_pid_reused";
  return {};
}

std::optional<std::int64_t> ExecConfirmer::Descends(const Pending& entry, const ExecEvent& event) const {
  if (event.pid == entry.anchor_pid) {
    if (entry.anchor_known && (entry.anchor_ver == 0 || entry.anchor_ver != event.pid_version)) return std::nullopt;
    return 0;
  }
  if (!deps_.lineage || !deps_.lineage->IsDescendantOf(event.pid, entry.anchor_pid)) return std::nullopt;
  if (event.ppid == entry.anchor_pid) return 1;
  if (deps_.lineage->IsDescendantOf(event.ppid, entry.anchor_pid)) return -1;
  return std::nullopt;
}

void ExecConfirmer::JudgeAndSettle(const std::shared_ptr<Pending>& entry, std::int64_t depth, execconfirm::Time now,
                                   const ExecEvent& event) {
  const packwire::ArgvIdentity identity = ExecIdentityOf(event);
  const argvmask::Masker* masker = deps_.masker ? &*deps_.masker : nullptr;
  const ExecVerdict v = ExecConfirmJudge(*entry, event.args, masker, now, identity);
  if (v.outcome.empty()) return;
  execconfirm::ExecSettlement s;
  s.outcome = v.outcome;
  s.reason = v.reason;
  s.via = v.via;
  s.exec_pid = event.pid;
  s.exec_pid_version = event.pid_version;
  s.ancestry_depth = depth;
  s.argv_sha256 = ExecArgvSHA256(event.args);
  s.argv_masked = MaskedArgvJSON(event.args);
  s.exec_signing_id = identity.signing_id;
  s.exec_team_id = identity.team_id;
  s.exec_cdhash = identity.cdhash;
  s.exec_platform_binary = identity.platform;
  if (s.outcome == "exec-confirmed") {
    Settle(entry, s);
  } else {
    Remember(entry, s);
  }
}

void ExecConfirmer::Remember(const std::shared_ptr<Pending>& entry, const execconfirm::ExecSettlement& s) {
  std::lock_guard lock(mu_);
  if (!entry->candidate || (s.outcome == "unconfirmed" && entry->candidate->outcome == "exec-cleared")) {
    entry->candidate = s;
  }
}

std::string ExecConfirmer::MaskedArgvJSON(const std::vector<std::string>& argv) const {
  if (!deps_.masker || !deps_.egress_argv) return {};
  json::Writer w;
  w.BeginArray();
  for (const std::string& a : deps_.egress_argv(argv)) w.String(a);
  w.EndArray();
  auto text = w.Finish();
  return text ? *text : std::string();
}

ExecConfirmHealth ExecConfirmer::Health() const {
  ExecConfirmHealth h;
  if (!lane_supported_) h.label = std::string(kNoVisibilityLabel);
  if (store_) h.ledger = store_->Path();
  h.window_seconds = std::chrono::duration_cast<std::chrono::seconds>(kExecConfirmWindow).count();
  h.retention_hours = std::chrono::duration_cast<std::chrono::hours>(kExecConfirmRetain).count();
  std::lock_guard lock(mu_);
  h.pending = static_cast<std::int64_t>(pending_.size());
  h.rules = tallies_;
  return h;
}

std::size_t ExecConfirmer::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void ExecConfirmer::StartSweepLoop() {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, stop, kExecConfirmWindow, [] { return false; })) {
      if (stop.stop_requested()) return;
      Sweep(clock_.Now().wall);
    }
  });
}

void ExecConfirmer::Stop() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

}  // namespace tovra::packlife
