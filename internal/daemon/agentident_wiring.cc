#include "internal/daemon/agentident_wiring.h"


#include <algorithm>
#include <condition_variable>

#include "internal/audit/builders.h"
#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"
#include "internal/harness/registry.h"
#include "internal/hooklog/hooklog.h"
#include "internal/json/writer.h"
#include "internal/kernelpolicy/tree_frames.h"
#include "internal/log/log.h"
#include "internal/procscan/process_facts.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::daemon {
namespace {

std::string Seconds(agentident::TimePoint t) {
  return textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

std::optional<std::int64_t> ProcessStartMicros(std::int64_t pid) {
  auto t = procscan::ProcessStartTime(pid);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
}

// Sleeps until every or stop; false once stop was requested.
bool WaitTick(std::stop_token& stop, std::chrono::nanoseconds every) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  return !cv.wait_for(l, stop, every, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

bool KnownPlatformWord(std::string_view word) {
  if (word.empty() || word == "unknown") return false;
  const harness::Harness* h = harness::ByPlatform(word);
  return h != nullptr && h->kind == harness::Kind::kAgent;
}

std::string IdentPlatformWord(std::string_view word) {
  return KnownPlatformWord(word) ? std::string(word) : std::string("unknown");
}

void CodeIDCache::PutLocked(std::int64_t pid, Entry e) {
  if (entries_.size() >= kIdentCacheMax && !entries_.contains(pid)) entries_.clear();
  entries_[pid] = std::move(e);
}

std::size_t CodeIDCache::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

std::optional<agentident::CodeID> CodeIDCache::Get(std::int64_t pid, std::int64_t start_us, const Live& live,
                                                   const StartOf& start_of) {
  {
    std::lock_guard l(mu_);
    if (auto it = entries_.find(pid); it != entries_.end() && start_us != 0 && it->second.start_us == start_us) {
      return it->second.ok ? std::optional(it->second.id) : std::nullopt;
    }
  }
  if (!live) return std::nullopt;
  std::optional<agentident::CodeID> id = live(pid);
  if (start_us != 0) {
    // Only an answer whose process still has the expected start is kept:
    // the pid may have been reused since the caller read it.
    std::optional<std::int64_t> now_start = start_of ? start_of(pid) : std::nullopt;
    if (!now_start || *now_start != start_us) return std::nullopt;
    std::lock_guard l(mu_);
    PutLocked(pid, {start_us, id.value_or(agentident::CodeID{}), id.has_value()});
  }
  return id;
}

std::optional<agentident::CodeID> CodeIDCache::GetImage(std::int64_t pid, std::int64_t start_us,
                                                        std::uint32_t pid_version, const Live& live,
                                                        const StartOf& start_of) {
  if (start_us == 0 || pid_version == 0) return std::nullopt;
  {
    std::lock_guard l(mu_);
    if (auto it = entries_.find(pid); it != entries_.end() && it->second.start_us == start_us && it->second.ok &&
                                      it->second.id.PIDVersion == pid_version) {
      return it->second.id;
    }
  }
  if (!live) return std::nullopt;
  std::optional<agentident::CodeID> id = live(pid);
  if (!id || id->PIDVersion != pid_version) return std::nullopt;
  std::optional<std::int64_t> now_start = start_of ? start_of(pid) : std::nullopt;
  if (!now_start || *now_start != start_us) return std::nullopt;
  std::lock_guard l(mu_);
  PutLocked(pid, {start_us, *id, true});
  return id;
}

void IdentLiveThrottle::MarkLocked(Key k, agentident::TimePoint at) {
  if (last_.size() >= kIdentCacheMax && !last_.contains(k)) last_.clear();
  last_[std::move(k)] = at;
}

bool IdentLiveThrottle::Due(const agentident::TreeKey& tree, std::string_view trigger, agentident::TimePoint at,
                            std::chrono::nanoseconds every) {
  std::lock_guard l(mu_);
  Key k{tree.RootPID, tree.RootStartUs, std::string(trigger)};
  if (auto it = last_.find(k); it != last_.end() && at - it->second < every) return false;
  MarkLocked(std::move(k), at);
  return true;
}

void IdentLiveThrottle::Mark(const agentident::TreeKey& tree, std::string_view trigger, agentident::TimePoint at) {
  std::lock_guard l(mu_);
  MarkLocked({tree.RootPID, tree.RootStartUs, std::string(trigger)}, at);
}

AgentIdentState::AgentIdentState(AgentIdentDeps deps, std::function<agentident::TimePoint()> clock)
    : deps_(std::move(deps)), clock_(std::move(clock)) {
  if (!deps_.start_us) deps_.start_us = ProcessStartMicros;
}

std::shared_ptr<AgentIdentState> AgentIdentState::Create(const cloud::DaemonConfig* cfg, AgentIdentDeps deps,
                                                         std::function<agentident::TimePoint()> clock) {
  std::shared_ptr<AgentIdentState> s(new AgentIdentState(std::move(deps), std::move(clock)));
  // The live code-identity lookup: nothing on this build.
  s->live_code_id = [](std::int64_t) -> std::optional<agentident::CodeID> { return std::nullopt; };
  if (cfg != nullptr) {
    s->track_root.store(cfg->agent_ident.track_root);
    s->exec_warden_auth.store(cfg->exec_warden.AuthOn());
  }
  std::shared_ptr<const agentident::ProcSource> src = s->deps_.source;
  if (!src) {
    auto live = std::make_shared<agentident::LiveSource>();
    std::weak_ptr<AgentIdentState> weak = s;
    live->Identity = [weak](std::int64_t pid, std::int64_t start) -> std::optional<agentident::CodeID> {
      auto st = weak.lock();
      return st ? st->CodeIdentityOf(pid, start) : std::nullopt;
    };
    src = std::move(live);
  }
  std::weak_ptr<AgentIdentState> weak = s;
  s->tracker_ = std::make_unique<agentident::Tracker>(
      std::move(src),
      [weak](const agentident::Adoption& a) {
        if (auto st = weak.lock()) st->OnIdentAdopt(a);
      },
      [weak] {
        auto st = weak.lock();
        return st ? st->Now() : std::chrono::system_clock::now();
      });
  return s;
}

agentident::TimePoint AgentIdentState::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::optional<agentident::CodeID> AgentIdentState::CodeIdentityOf(std::int64_t pid, std::int64_t start_us) {
  if (deps_.registry) {
    if (auto own = deps_.registry->LookupOwn(pid); own && (!own->TeamID.empty() || !own->SigningID.empty())) {
      return agentident::CodeID{own->TeamID, own->SigningID, false, 0};
    }
  }
  return code_ids_.Get(pid, start_us, live_code_id, deps_.start_us);
}

void AgentIdentState::ObserveFilterContact(std::int64_t pid, std::int32_t pid_version, std::string_view host,
                                           int port, std::string_view source, agentident::TimePoint at) {
  agentident::Contact c{pid, pid_version, std::string(host), port, "filter", std::string(source), at};
  auto [a, outcome] = tracker_->ObserveContact(c);
  if (outcome == "refreshed") NoteIdentTreeLive(a.Key, a.Label.Platform, a.Tier, "model_contact", a.LastContact);
}

void AgentIdentState::OnIdentAdopt(const agentident::Adoption& a) {
  log::Info("agentident: adopted root pid={} talker={} host={} lane={} tier={} label={} boundary_talker={}",
            a.Root.PID, a.TalkerPID, a.Host, a.Lane, a.Tier, textfmt::QuoteText(a.Label.Display), a.BoundaryTalker);
  // The behavioural root in the session tracker waits for the wire gate,
  // which this build keeps closed.
  audit::AgentIdentAdoptedEvent ev{"AGENT_IDENT_ADOPTED", IdentPlatformWord(a.Label.Platform), a.Tier, a.Lane,
                                   a.BoundaryTalker,      a.Root.PID,
                                   a.Root.StartUs,        Seconds(a.AdoptedAt)};
  WriteIdentRow(ev.type, audit::AgentIdentAdoptedEntry(ev));
  live_.Mark(a.Key, "model_contact", a.AdoptedAt);
  SendTrackRoot(a);
}

void AgentIdentState::NoteIdentTreeLive(const agentident::TreeKey& tree, std::string_view platform,
                                        std::string_view tier, std::string_view trigger, agentident::TimePoint at) {
  if (tree.IsZero()) return;
  const std::chrono::nanoseconds every = live_every.count() > 0 ? live_every : kIdentLiveEvery;
  if (!live_.Due(tree, trigger, at, every)) return;
  audit::AgentIdentTreeLiveEvent ev{"AGENT_IDENT_TREE_LIVE", std::string(trigger), IdentPlatformWord(platform),
                                    std::string(tier),       tree.RootPID,          tree.RootStartUs,
                                    Seconds(at)};
  WriteIdentRow(ev.type, audit::AgentIdentTreeLiveEntry(ev));
}

void AgentIdentState::WriteIdentRow(std::string_view type, Result<audit::Entry> row) {
  if (!row) {
    hooklog::Throttled("agentident: audit row not written: {}", row.error().Text());
    return;
  }
  std::shared_ptr<audit::DB> db = deps_.audit_db ? deps_.audit_db() : nullptr;
  if (!db) {
    hooklog::Throttled("agentident: audit {} not written: the local audit DB is not open", type);
    return;
  }
  audit::Entry e = std::move(*row);
  if (Status st = db->InsertAtomic([e](std::string_view) -> Result<audit::Entry> { return e; }); !st) {
    hooklog::Throttled("agentident: audit {} not written: {}", type, st.error().Text());
  }
}

std::pair<agentident::Proc, std::vector<agentident::Proc>> AgentIdentState::HookSenderChain(
    std::int64_t anchor, const agentident::Proc& anchor_proc, const hookadmit::HookPeer& peer) {
  if (!peer.Resolved() || peer.chain.empty() || peer.chain.front() != peer.pid) return {};
  if (anchor == peer.pid) return {anchor_proc, {}};
  auto at = std::find(peer.chain.begin(), peer.chain.end(), anchor);
  if (at == peer.chain.end() || at == peer.chain.begin()) return {};
  auto image = [&](std::int64_t pid) {
    agentident::Proc p;
    p.PID = pid;
    const std::int64_t start = peer.StartOf(pid);
    p.StartUs = start;
    if (auto id = code_ids_.GetImage(pid, start, peer.VersionOf(pid), live_code_id, deps_.start_us)) {
      p.TeamID = id->TeamID;
      p.SigningID = id->SigningID;
      p.IsPlatformBinary = id->Platform;
    }
    return p;
  };
  agentident::Proc sender = image(peer.pid);
  if (sender.SigningID.empty()) return {};
  std::vector<agentident::Proc> via;
  for (auto it = peer.chain.begin() + 1; it != at; ++it) via.push_back(image(*it));
  return {std::move(sender), std::move(via)};
}

void AgentIdentState::IdentPromoteFromHookPeer(hookwire::Event& evt, const hookadmit::HookPeer& peer) {
  const std::int64_t anchor = evt.parent_pid;
  if (anchor <= 1) return;
  if (evt.pid_scope == "container") {
    tracker_->CountHookFrameOffTree("container");
    return;
  }
  if (evt.anchor_refuted) {
    tracker_->CountHookFrameOffTree("anchor_refuted");
    return;
  }
  agentident::Proc anchor_proc;
  anchor_proc.PID = anchor;
  anchor_proc.StartUs = deps_.start_us(anchor).value_or(0);
  if (auto id = CodeIdentityOf(anchor, anchor_proc.StartUs)) {
    anchor_proc.TeamID = id->TeamID;
    anchor_proc.SigningID = id->SigningID;
    anchor_proc.IsPlatformBinary = id->Platform;
  }
  agentident::HookFrame f;
  f.DeclaredPlatform = evt.declared_platform;
  f.Vouched = evt.platform_source == "peer_session";
  f.Anchor = anchor_proc;
  if (managed_hook) f.ManagedHook = managed_hook(f.DeclaredPlatform);
  if (f.Vouched) std::tie(f.Sender, f.Via) = HookSenderChain(anchor, anchor_proc, peer);
  const agentident::PromoteResult r = tracker_->PromoteHookedFrame(anchor, f);
  const agentident::TimePoint at = Now();
  if (r.tree.FirstFrame) {
    audit::AgentIdentFirstHookFrameEvent ev{"AGENT_IDENT_FIRST_HOOK_FRAME", r.tree.Tree.RootPID,
                                            r.tree.Tree.RootStartUs,        IdentPlatformWord(evt.declared_platform),
                                            r.tier,                         Seconds(at)};
    WriteIdentRow(ev.type, audit::AgentIdentFirstHookFrameEntry(ev));
  }
  NoteIdentTreeLive(r.tree.Tree, r.tree.Platform, r.tier, "hook_frame", at);
  evt.hook_tiered = r.refusal.empty() && r.tier == "hooked";
  if (evt.hook_tiered && track_root.load()) {
    for (const agentident::Adoption& a : tracker_->Snapshot()) {
      if (a.Root.PID == anchor || a.TalkerPID == anchor) SendTierUpdate(a.Root.PID, r.tier);
    }
  }
}

bool AgentIdentState::ExtensionTracksRoots() const {
  if (send) return true;
  if (!deps_.extension_capabilities) return false;
  const std::vector<std::string> caps = deps_.extension_capabilities();
  return std::find(caps.begin(), caps.end(), "track_root") != caps.end();
}

Status AgentIdentState::IdentControlSend(std::string_view body) {
  if (send) return send(body);
  if (deps_.es_send_control) return deps_.es_send_control(body);
  return Fail(kErrNoESListener);
}

bool AgentIdentState::SendControlFrame(Result<std::string> body) {
  const auto& d = InitPackageTables().drops.agentident;
  if (!ExtensionTracksRoots()) {
    track_root_no_cap.fetch_add(1);
    drops::Record(d.track_root_extension_lacks_capability, "");
    return false;
  }
  Status sent = body ? IdentControlSend(*body) : Status(std::unexpected(body.error()));
  if (!sent) {
    track_root_failed.fetch_add(1);
    drops::Record(d.track_root_send_failed, "");
    return false;
  }
  track_root_sent.fetch_add(1);
  return true;
}

void AgentIdentState::SendTrackRoot(const agentident::Adoption& a) {
  if (!track_root.load()) return;
  kernelpolicy::TrackRoot f;
  f.seq = seq.fetch_add(1) + 1;
  f.pid = static_cast<std::int32_t>(a.Root.PID);
  f.pid_version = (a.TalkerPID == a.Root.PID && a.TalkerPIDVer > 0) ? static_cast<std::uint32_t>(a.TalkerPIDVer) : 0;
  f.start_us = static_cast<std::uint64_t>(std::max<std::int64_t>(a.Root.StartUs, 0));
  f.tier = a.Tier;
  f.label = a.Label.Platform.empty() ? "unknown" : a.Label.Platform;
  f.source = "model_egress";
  f.boundary_talker = a.BoundaryTalker;
  f.ttl_sec = kTrackRootTTLSec;
  SendControlFrame(kernelpolicy::MarshalTrackRoot(f));
}

void AgentIdentState::SendTierUpdate(std::int64_t root_pid, std::string_view tier) {
  kernelpolicy::TierUpdate f;
  f.seq = seq.fetch_add(1) + 1;
  f.pid = static_cast<std::int32_t>(root_pid);
  f.tier = std::string(tier);
  SendControlFrame(kernelpolicy::MarshalTierUpdate(f));
}

void AgentIdentState::RepushTrackRoots() {
  if (!track_root.load()) return;
  tracker_->Reap();
  for (const agentident::Adoption& a : tracker_->Snapshot()) SendTrackRoot(a);
}

std::size_t AgentIdentState::ReapOnce() {
  const std::size_t n = tracker_->Reap().size();
  if (n > 0) log::Debug("agentident: reaped {} exited root(s)", n);
  return n;
}

void AgentIdentState::IdentReaper(std::stop_token stop) {
  const std::chrono::nanoseconds every = reap_every.count() > 0 ? reap_every : kIdentReapEvery;
  while (WaitTick(stop, every)) ReapOnce();
}

void AgentIdentState::TrackRootKeepalive(std::stop_token stop) {
  const std::chrono::nanoseconds every = keepalive_every.count() > 0 ? keepalive_every : kTrackRootKeepaliveEvery;
  while (WaitTick(stop, every)) RepushTrackRoots();
}

}  // namespace tovra::daemon
