// Bootstrap (the only creator of sessions), the descendant sweep and the
// root-token counters.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "internal/drops/drops.h"
#include "internal/log/log.h"
#include "internal/platform/accounts.h"
#include "internal/textfmt/quote.h"
#include "internal/unisession/drop_reasons.h"
#include "internal/unisession/session_ids.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

constexpr int kEnrollGenerations = 8;
constexpr int kRehomeGenerations = 16;

std::int64_t Micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

TimePoint FromMicros(std::int64_t us) { return TimePoint(std::chrono::microseconds(us)); }

std::vector<AgentInfo> OldestFirst(const std::vector<AgentInfo>& list) {
  std::vector<AgentInfo> sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(), [](const AgentInfo& a, const AgentInfo& b) {
    const bool ak = a.start_time_us != 0, bk = b.start_time_us != 0;
    if (ak != bk) return ak;
    if (a.start_time_us != b.start_time_us) return a.start_time_us < b.start_time_us;
    return a.pid < b.pid;
  });
  return sorted;
}

bool ParentIsAgentIn(const std::vector<AgentInfo>& list, const AgentInfo& a) {
  for (const AgentInfo& o : list) {
    if (o.pid == a.ppid && o.platform == a.platform) return true;
  }
  return false;
}

TimePoint AgentStart(const AgentInfo& a) {
  if (a.started_at != TimePoint{}) return a.started_at;
  if (a.start_time_us != 0) return FromMicros(a.start_time_us);
  return TimePoint{};
}

}  // namespace

bool Tracker::StaleFor(const Session& s, std::int64_t start_us) {
  return !s.start_unknown && start_us != 0 && Micros(s.started_at) != start_us;
}

std::pair<std::uint64_t, std::string> Tracker::RootIdentity(const AgentInfo& a) {
  if (std::optional<std::uint64_t> token = inspector_.Identity(a.pid); token && *token != 0) {
    if (a.start_time_us != 0) {
      std::optional<std::int64_t> again = inspector_.StartUnixMicro(a.pid);
      if (!again || *again != a.start_time_us) return {0, "root_token_start_changed"};
    }
    return {*token, ""};
  }
  return {0, inspector_.Alive(a.pid) ? "root_token_unreadable" : "root_token_gone"};
}

void Tracker::NoteRootTokenLossLocked(std::int64_t pid, std::string_view loss) {
  if (loss == "root_token_gone") {
    tokens_gone_++;
    log::Info(
        "unisession: root pid={} minted without an identity token: the process exited before its token was read",
        pid);
  } else if (loss == "root_token_unreadable") {
    tokens_unreadable_++;
    log::Warn(
        "unisession: root pid={} minted without an identity token: the process is alive but its token could not be "
        "read",
        pid);
  } else if (loss == "root_token_start_changed") {
    tokens_start_changed_++;
    log::Info(
        "unisession: root pid={} minted without an identity token: the observed start no longer held after the "
        "token read",
        pid);
  }
}

std::map<std::string, std::uint64_t> Tracker::RootTokenStats() const {
  return {{"root_token_unreadable", tokens_unreadable_.load()},
          {"root_token_gone", tokens_gone_.load()},
          {"root_token_start_changed", tokens_start_changed_.load()}};
}

std::string Tracker::ResolveAgentID(std::int64_t pid) {
  // The process owner's account name, then the registry's agent of it.
  if (!cfg_.agent_resolver) return "";
  const std::optional<std::uint32_t> uid = inspector_.UID(pid);
  if (!uid) return "";
  const std::string name = platform::AccountName(*uid);
  if (name.empty()) return "";
  return cfg_.agent_resolver->ResolveByOSUser(name);
}

std::unordered_map<std::int64_t, Tracker::Enrichment> Tracker::ResolveEnrichment(const std::vector<AgentInfo>& list) {
  struct Need {
    bool retry = false;
    TimePoint started_at{};
    bool start_unknown = false;
  };
  std::unordered_map<std::int64_t, Need> live;
  {
    std::shared_lock lock(mu_);
    for (const auto& [root, s] : by_root_) {
      live[root] = Need{s.agent_session_id.empty() && s.session_file_retries < kSessionFileRetries &&
                            s.platform == "claude-code",
                        s.started_at, s.start_unknown};
    }
  }
  std::unordered_map<std::int64_t, Enrichment> out;
  for (const AgentInfo& a : list) {
    if (out.contains(a.pid) || IsProtectedPID(a.pid)) continue;
    if (auto it = live.find(a.pid);
        it != live.end() && !(!it->second.start_unknown && a.start_time_us != 0 &&
                              Micros(it->second.started_at) != a.start_time_us)) {
      if (!it->second.retry) continue;
      TimePoint start = AgentStart(a);
      if (start == TimePoint{}) start = it->second.started_at;
      Enrichment e;
      e.file_attempted = true;
      if (auto rec = ReadClaudeSessionFile(a.pid, start)) e.file = std::move(*rec);
      out[a.pid] = std::move(e);
      continue;
    }
    if (ParentIsAgentIn(list, a)) continue;
    Enrichment e;
    e.file_attempted = true;
    std::tie(e.root_identity, e.root_token_loss) = RootIdentity(a);
    if (auto rec = ReadClaudeSessionFile(a.pid, AgentStart(a))) {
      e.file = std::move(*rec);
      if (e.file.working_dir == "/") e.file.working_dir.clear();
    }
    if (e.file.working_dir.empty()) e.file.working_dir = inspector_.WorkingDir(a.pid, kBootstrapWorkDirBudget);
    e.agent_id = ResolveAgentID(a.pid);
    e.ancestry = ProbeAncestry(a);
    out[a.pid] = std::move(e);
  }
  return out;
}

int Tracker::Bootstrap(const std::vector<AgentInfo>& list) {
  std::unordered_map<std::int64_t, Enrichment> enrichment = ResolveEnrichment(list);
  const std::vector<AgentInfo> sorted = OldestFirst(list);
  std::unique_lock lock(mu_);
  const TimePoint now = Now();
  std::unordered_map<std::string, std::int64_t> electron;
  for (const auto& [root, s] : by_root_) {
    if (s.platform.empty() || CategoryFor(s.platform) != "electron") continue;
    electron.emplace(s.platform + "|" + s.team_id, root);
  }
  int created = 0;
  for (const AgentInfo& a : sorted) {
    if (IsProtectedPID(a.pid)) continue;
    auto en = enrichment.find(a.pid);
    if (Session* old = LiveLocked(a.pid); old != nullptr && StaleFor(*old, a.start_time_us)) {
      // The pid now names a later process: the session of the earlier one
      // ends as if its root had exited.
      log::Info("unisession: root pid={} local_id={} was reused by another process; its session ends", a.pid, old->id);
      EndSessionLocked(a.pid, now, /*unmap_children=*/true);
    }
    if (Session* s = LiveLocked(a.pid)) {
      if (s->team_id.empty()) s->team_id = a.team_id;
      if (s->signing_id.empty()) s->signing_id = a.signing_id;
      if (!s->start_emitted && cfg_.on_lifecycle) {
        log::Info("unisession: session_start retry pid={} platform={} local_id={} cloud_id={}", a.pid, s->platform,
                  s->id, CloudSessionUUID(s->id));
        Deliver(*s, kSessionStart);
        s->start_emitted = true;
        StartPushedLocked(*s);
      }
      if (en != enrichment.end() && en->second.file_attempted && s->agent_session_id.empty()) {
        if (!en->second.file.agent_session_id.empty()) {
          ApplySessionFileLocked(*s, en->second.file);
        } else if (s->session_file_retries <= kSessionFileRetries - 1) {
          s->session_file_retries++;
          if (s->session_file_retries == kSessionFileRetries) {
            drops::Record(DropReasons().retries_exhausted, "");
            log::Info(
                "unisession: no usable session file for pid={} after {} ticks; harness id will come from the hook "
                "lane",
                a.pid, kSessionFileRetries);
          }
        }
      }
      continue;
    }
    if (ParentIsAgentIn(list, a)) continue;
    const std::string category = CategoryFor(a.platform);
    if (category == "electron" && (!a.team_id.empty() || !a.signing_id.empty())) {
      auto it = electron.find(a.platform + "|" + a.team_id);
      if (it != electron.end() && it->second != a.pid) {
        AttachChildLocked(a.pid, it->second);
        continue;
      }
    }
    Session s;
    TimePoint start = a.started_at;
    if (start == TimePoint{}) {
      start = now;
      s.start_unknown = true;
    }
    s.id = LocalSessionID(a.pid, a.start_time_us != 0 ? a.start_time_us : Micros(start));
    s.root_pid = a.pid;
    s.platform = a.platform;
    s.signing_id = a.signing_id;
    s.team_id = a.team_id;
    s.identification_labels = a.identification_labels;
    s.category = category;
    std::string file_id;
    if (en != enrichment.end()) {
      const Enrichment& e = en->second;
      s.agent_id = e.agent_id;
      s.session_name = e.file.session_name;
      s.session_kind = e.file.session_kind;
      file_id = e.file.agent_session_id;
      s.working_dir = e.file.working_dir;
      s.root_identity = e.root_identity;
    }
    s.started_at = start;
    s.last_event = now;
    s.state = std::string(kStateActive);
    if (en != enrichment.end() && en->second.ancestry) LinkNestedLocked(s, *en->second.ancestry);
    Session& live = by_root_.emplace(a.pid, std::move(s)).first->second;
    if (en != enrichment.end()) NoteRootTokenLossLocked(a.pid, en->second.root_token_loss);
    FollowBinderLocked(a.pid);
    if (!file_id.empty()) BindSessionFileLocked(a.pid, file_id);
    if (category == "electron") electron.emplace(live.platform + "|" + live.team_id, a.pid);
    if (cfg_.on_lifecycle) {
      log::Info("unisession: session_start pid={} platform={} local_id={} cloud_id={} parent_local_id={}", a.pid,
                live.platform, live.id, CloudSessionUUID(live.id), textfmt::QuoteText(live.parent_session_id));
      Deliver(live, kSessionStart);
      live.start_emitted = true;
      StartPushedLocked(live);
    } else {
      log::Warn("unisession: created session but onLifecycle is nil pid={} platform={} local_id={}", a.pid,
                live.platform, live.id);
    }
    ++created;
  }
  for (const AgentInfo& a : sorted) {
    if (by_root_.contains(a.pid)) continue;
    const std::int64_t root = FindRootLocked(a.ppid);
    if (root > 0) AttachChildLocked(a.pid, root);
  }
  return created;
}

std::pair<int, int> Tracker::EnrollDescendants(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  std::unique_lock lock(mu_);
  if (by_root_.empty() || pairs.empty()) return {0, 0};
  std::unordered_map<std::int64_t, std::int64_t> table;
  table.reserve(pairs.size());
  for (const auto& [pid, ppid] : pairs) {
    if (pid > 0) table[pid] = ppid;
  }
  int enrolled = 0, evicted = 0;
  std::vector<std::int64_t> gone;
  for (const auto& [child, root] : by_child_) {
    if (!table.contains(child)) gone.push_back(child);
  }
  for (std::int64_t child : gone) {
    const std::int64_t root = by_child_[child];
    UnmapChildLocked(child);
    if (Session* s = LiveLocked(root)) s->child_pids.erase(child);
    ++evicted;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> mapped(by_child_.begin(), by_child_.end());
  for (const auto& [child, current] : mapped) {
    if (!table.contains(child)) continue;
    std::int64_t found = 0;
    std::int64_t p = table[child];
    for (int gen = 0; gen < kRehomeGenerations; ++gen) {
      if (by_root_.contains(p)) {
        found = p;
        break;
      }
      if (p <= 1) break;
      auto it = table.find(p);
      if (it == table.end() || it->second == p) break;
      p = it->second;
    }
    if (found != 0 && found != current) {
      if (AttachChildLocked(child, found)) drops::Record(DropReasons().rehomed_descendant, "");
    }
  }
  for (const auto& [pid, ppid] : pairs) {
    if (pid < 2 || IsProtectedPID(pid) || by_root_.contains(pid) || by_child_.contains(pid)) continue;
    std::int64_t anc = ppid;
    for (int gen = 0; gen < kEnrollGenerations && anc > 1; ++gen) {
      if (by_root_.contains(anc)) {
        if (AttachChildLocked(pid, anc)) ++enrolled;
        break;
      }
      if (auto ci = by_child_.find(anc); ci != by_child_.end()) {
        const std::int64_t root = ci->second;
        const bool live = by_root_.contains(root);
        if (AttachChildLocked(pid, root) && live) ++enrolled;
        break;
      }
      auto it = table.find(anc);
      if (it == table.end() || it->second == anc) break;
      anc = it->second;
    }
  }
  return {enrolled, evicted};
}

}  // namespace tovra::unisession
