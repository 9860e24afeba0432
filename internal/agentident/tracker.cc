#include "internal/agentident/tracker.h"

#include <algorithm>
#include <array>

#include "internal/procscan/signatures.h"

namespace tovra::agentident {
namespace {

constexpr std::array<std::string_view, 4> kOSShells = {"com.apple.sh", "com.apple.bash", "com.apple.zsh",
                                                       "com.apple.dash"};

bool RegistrySignatureMatches(std::string_view platform, std::string_view team, std::string_view sid) {
  for (const auto& row : procscan::AgentSignatures()) {
    if (row.platform != platform || row.team_id.empty() || row.team_id != team) continue;
    if (std::find(row.signing_ids.begin(), row.signing_ids.end(), sid) != row.signing_ids.end()) return true;
  }
  return false;
}

}  // namespace

std::string HookSenderTest(const HookFrame& f, const Settings& settings) {
  if (f.Sender.PID <= 1) return "sender_unverified";
  if (f.Sender.PID == f.Anchor.PID) {
    if (f.Via.empty() && f.Sender.TeamID == f.Anchor.TeamID && f.Sender.SigningID == f.Anchor.SigningID) return "";
    return "sender_unverified";
  }
  if (!f.Sender.TeamID.empty() && f.Sender.TeamID == settings.product_team_id &&
      f.Sender.SigningID == settings.hook_signing_id) {
    if (f.Via.size() > 2) return "sender_chain";
    for (const auto& p : f.Via) {
      if (p.PID < 2 || !p.IsPlatformBinary || !p.TeamID.empty() ||
          std::find(kOSShells.begin(), kOSShells.end(), p.SigningID) == kOSShells.end()) {
        return "sender_chain";
      }
    }
    return "";
  }
  return "sender_unverified";
}

std::string HookTierTest(const HookFrame& f, const AgentLabel& label, const Settings& settings) {
  if (!f.Vouched) return "unvouched";
  if (f.DeclaredPlatform.empty() || f.DeclaredPlatform == "unknown") return "unknown_platform";
  if (f.Anchor.TeamID.empty() || f.Anchor.SigningID.empty()) return "unsigned";
  if (!RegistrySignatureMatches(f.DeclaredPlatform, f.Anchor.TeamID, f.Anchor.SigningID)) return "signature_mismatch";
  if (!label.Source.empty() && !label.Platform.empty() && label.Platform != f.DeclaredPlatform) return "label_mismatch";
  if (!f.ManagedHook) return "hook_unmanaged";
  return HookSenderTest(f, settings);
}

Tracker::Tracker(std::shared_ptr<const ProcSource> src, std::function<void(const Adoption&)> on_adopt,
                 std::function<TimePoint()> now, Settings settings)
    : src_(std::move(src)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      settings_(std::move(settings)),
      on_adopt_(std::move(on_adopt)) {}

std::optional<std::int64_t> Tracker::StartUsOf(std::int64_t pid) const {
  if (const auto* t = dynamic_cast<const StartTimer*>(src_.get())) return t->StartUs(pid);
  auto p = src_->Lookup(pid);
  if (!p) return std::nullopt;
  return p->StartUs;
}

bool Tracker::Alive(std::int64_t pid, std::int64_t start) const {
  auto s = StartUsOf(pid);
  return s && (start == 0 || *s == start);
}

void Tracker::DropTreeLocked(const TreeKey& key) {
  if (!trees_.erase(key)) return;
  std::erase_if(by_pid_, [&](const auto& kv) { return kv.second.key == key; });
  Count("root_gone");
}

bool Tracker::StillSameLocked(const Adoption& a) {
  if (Alive(a.Root.PID, a.Key.RootStartUs)) return true;
  DropTreeLocked(a.Key);
  return false;
}

bool Tracker::SamePIDLocked(std::int64_t pid, std::int64_t start) {
  if (Alive(pid, start)) return true;
  by_pid_.erase(pid);
  Count("talker_gone");
  return false;
}

void Tracker::NoteExcludedLocked(const Proc& root, const std::string& host, const std::string& reason, TimePoint at) {
  for (auto& e : excluded_) {
    if (e.RootPID == root.PID && e.Exe == root.Exe && e.Reason == reason) {
      ++e.Hits;
      e.LastAt = at;
      e.Host = host;
      return;
    }
  }
  if (excluded_.size() >= kMaxExclusions) excluded_.erase(excluded_.begin());
  excluded_.push_back(Exclusion{root.PID, root.Exe, root.TeamID, root.SigningID, host, reason, at, 1});
}

std::pair<Adoption, std::string> Tracker::ObserveContact(const Contact& c) {
  auto host = ClassifyHost(c.Host);
  if (!host) return {Adoption{}, "not_model_host"};
  const TimePoint at = c.At == TimePoint{} ? now_() : c.At;
  {
    std::lock_guard l(mu_);
    Count("contacts");
    if (c.Lane == "fwdproxy_port_lookup") {
      Count("advisory_lane");
      return {Adoption{}, "advisory_lane"};
    }
    if (c.PID <= 1) {
      Count("no_pid");
      return {Adoption{}, "no_pid"};
    }
    if (auto it = by_pid_.find(c.PID); it != by_pid_.end()) {
      const PidRef ref = it->second;
      auto t = trees_.find(ref.key);
      if (t != trees_.end()) {
        auto tree = t->second;
        if (StillSameLocked(*tree) && SamePIDLocked(c.PID, ref.startUs)) {
          tree->LastContact = at;
          ++tree->Contacts;
          Count("refreshed");
          return {*tree, "refreshed"};
        }
      }
      by_pid_.erase(c.PID);
    }
    const NegKey nk{c.PID, host->Chat};
    if (auto it = negative_.find(nk); it != negative_.end() && it->second.until > at) {
      auto p = src_->Lookup(c.PID);
      if (p && p->StartUs == it->second.startUs) {
        Count("negative_cached");
        return {Adoption{}, it->second.outcome};
      }
      negative_.erase(it);
    }
  }

  auto res = ResolveRoot(*src_, c.PID);
  if (!res) {
    std::lock_guard l(mu_);
    Count("unresolved");
    return {Adoption{}, "unresolved"};
  }
  const Proc talker = res->Talker;
  auto [lowered, why] = AdoptableRoot(*src_, std::move(*res), *host, settings_);
  if (!why.empty()) {
    std::lock_guard l(mu_);
    Count("excluded");
    Count("excluded:" + why);
    NoteExcludedLocked(lowered.Root, c.Host, why, at);
    if (negative_.size() > kMaxNegative - 1) negative_.clear();
    negative_[NegKey{c.PID, host->Chat}] = NegEntry{talker.StartUs, at + kNegativeTTL, "excluded"};
    Adoption a;
    a.Root = lowered.Root;
    a.Host = host->Host;
    return {a, "excluded"};
  }

  Adoption a;
  a.Key = TreeKey{lowered.Root.PID, lowered.Root.StartUs};
  a.Root = lowered.Root;
  a.RootRole = lowered.RootRole;
  a.TalkerPID = c.PID;
  a.TalkerPIDVer = c.PIDVersion;
  a.Host = NormalizeHost(c.Host);
  a.Provider = host->Provider;
  a.Lane = c.Lane;
  a.Attribution = c.Attribution;
  a.Label = Label(lowered.Root);
  a.Tier = TierFor(a.Label);
  a.BoundaryTalker = lowered.BoundaryTalker;
  a.AdoptedAt = a.LastContact = at;
  a.Contacts = 1;

  Adoption copy;
  {
    std::lock_guard l(mu_);
    if (auto t = trees_.find(a.Key); t != trees_.end()) {
      t->second->LastContact = at;
      ++t->second->Contacts;
      by_pid_[c.PID] = PidRef{a.Key, talker.StartUs};
      Count("refreshed");
      return {*t->second, "refreshed"};
    }
    if (trees_.size() >= kMaxTrees) {
      ReapLocked();
      if (trees_.size() >= kMaxTrees) {
        Count("capped");
        return {a, "capped"};
      }
    }
    trees_[a.Key] = std::make_shared<Adoption>(a);
    by_pid_[c.PID] = PidRef{a.Key, talker.StartUs};
    by_pid_[a.Root.PID] = PidRef{a.Key, a.Root.StartUs};
    Count("adopted");
    Count("tier:" + a.Tier);
    copy = a;
  }
  if (on_adopt_) on_adopt_(copy);
  return {copy, "adopted"};
}

std::vector<Adoption> Tracker::ReapLocked() {
  std::vector<Adoption> gone;
  std::vector<TreeKey> dead;
  for (const auto& [k, a] : trees_) {
    if (!Alive(a->Root.PID, k.RootStartUs)) {
      gone.push_back(*a);
      dead.push_back(k);
    }
  }
  for (const auto& k : dead) DropTreeLocked(k);
  std::erase_if(by_pid_, [&](const auto& kv) {
    return !trees_.contains(kv.second.key) || !Alive(kv.first, kv.second.startUs);
  });
  return gone;
}

std::vector<Adoption> Tracker::Reap() {
  std::lock_guard l(mu_);
  return ReapLocked();
}

void Tracker::Exited(std::int64_t pid) {
  std::lock_guard l(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end() || Alive(pid, it->second.startUs)) return;
  const TreeKey key = it->second.key;
  if (key.RootPID == pid) {
    DropTreeLocked(key);
  } else {
    by_pid_.erase(it);
  }
}

void Tracker::Forget(const TreeKey& key) {
  std::lock_guard l(mu_);
  DropTreeLocked(key);
}

void Tracker::CountHookFrameOffTree(std::string_view reason) {
  std::lock_guard l(mu_);
  if (reason == "container" || reason == "anchor_refuted") {
    Count("hook_frames_" + std::string(reason));
  } else {
    Count("hook_frames_off_tree_unknown");
  }
}

PromoteResult Tracker::PromoteHookedFrame(std::int64_t pid, const HookFrame& f) {
  std::lock_guard l(mu_);
  std::shared_ptr<Adoption> tree;
  if (auto it = by_pid_.find(pid); it != by_pid_.end()) {
    const PidRef ref = it->second;
    if (auto t = trees_.find(ref.key); t != trees_.end()) {
      auto cand = t->second;
      if (StillSameLocked(*cand) && SamePIDLocked(pid, ref.startUs)) tree = cand;
    }
  }
  if (!tree) {
    Count("hook_tier_refused:untracked");
    Count("hook_frames_untracked");
    return {"", "untracked", {}};
  }
  ++tree->HookFrames;
  tree->LastHookFrame = now_();
  Count("hook_frames");
  HookFrameTree ft{tree->Key, tree->HookFrames == 1, tree->Label.Platform};
  std::string refusal = HookTierTest(f, tree->Label, settings_);
  if (refusal.empty()) {
    if (f.Anchor.PID <= 1 || f.Anchor.PID != tree->Key.RootPID || f.Anchor.PID != pid) {
      refusal = "anchor_not_root";
    } else if (tree->Label.Source != "signature" || tree->Label.Platform.empty() ||
               tree->Label.Platform != f.DeclaredPlatform) {
      refusal = "tree_label_unbound";
    }
  }
  if (!refusal.empty()) {
    Count("hook_tier_refused:" + refusal);
    return {tree->Tier, refusal, ft};
  }
  if (tree->Tier != "hooked") {
    tree->Tier = "hooked";
    Count("tier:hooked");
  }
  return {"hooked", "", ft};
}

std::pair<std::string, std::string> Tracker::PromoteHooked(std::int64_t pid, const HookFrame& f) {
  auto r = PromoteHookedFrame(pid, f);
  return {r.tier, r.refusal};
}

std::vector<Adoption> Tracker::Snapshot() const {
  std::lock_guard l(mu_);
  std::vector<Adoption> out;
  for (const auto& [k, a] : trees_) out.push_back(*a);
  std::sort(out.begin(), out.end(), [](const Adoption& a, const Adoption& b) {
    if (a.AdoptedAt != b.AdoptedAt) return a.AdoptedAt < b.AdoptedAt;
    return a.Key.RootPID < b.Key.RootPID;
  });
  return out;
}

std::vector<Exclusion> Tracker::Exclusions() const {
  std::lock_guard l(mu_);
  return excluded_;
}

std::map<std::string, std::uint64_t> Tracker::Counters() const {
  std::lock_guard l(mu_);
  return counts_;
}

}  // namespace tovra::agentident
