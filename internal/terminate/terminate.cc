#include "internal/textfmt/quote.h"
#include "internal/terminate/terminate.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/platform/build.h"
#include "internal/platform/pidfd.h"
#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"
#include "internal/platform/process_users.h"
#include "internal/platform/self_process.h"
#include "internal/procscan/process_facts.h"

namespace tovra::terminate {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kMaxDiscoveryRounds = 16;
constexpr int kMaxFreezeRounds = 16;
constexpr int kMaxParentSteps = 16;
constexpr auto kGrace = seconds(2);
constexpr auto kKillWait = seconds(1);
constexpr auto kPoll = milliseconds(50);
constexpr auto kIdentitySlack = seconds(1);

tovra::Result<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (!s.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("integer {}: value out of range", textfmt::QuoteText(s)));
  }
  if (ec != std::errc() || p != e || b == e) {
    return Fail(fmt::format("integer {}: invalid syntax", textfmt::QuoteText(s)));
  }
  return v;
}

bool WithinSlack(TimePoint t, TimePoint expected) {
  const auto diff = t > expected ? t - expected : expected - t;
  return diff <= kIdentitySlack;
}

Report Refuse(Result r, std::string detail, Error err) {
  r.Outcome = "kill_failed";
  r.Detail = std::move(detail);
  return Report{std::move(r), std::move(err)};
}

// The state of one run: what it learnt and what it must undo.
class Run {
 public:
  // root_start is the start the session's local id names; root_seen the
  // start read for the root when it was verified against it.
  Run(const Deps& deps, std::int64_t root, TimePoint root_start, TimePoint root_seen)
      : d_(deps), root_(root), root_start_(root_start) {
    starts_[root] = root_seen;
    ProtectDaemon();
  }

  // The daemon itself, its ancestors, its process group and pid 1 are never
  // touched: a child list or a descendant listing from a confused platform
  // must not be able to stop or kill the process that carries out the order.
  bool Protected(std::int64_t pid) const {
    if (pid <= 1) return true;
    if (protected_.contains(pid)) return true;
    return self_group_ > 1 && d_.ProcessGroup(pid) == self_group_;
  }
  bool RootIsAncestorOfDaemon(std::int64_t pid) const { return protected_.contains(pid); }
  std::int64_t SelfGroup() const { return self_group_; }

  Result& result() { return r_; }

  void Execute(const std::vector<std::int64_t>& child_pids) {
    root_group_ = d_.ProcessGroup(root_);
    if (d_.Users) root_users_ = d_.Users(root_);
    began_ = d_.Now();
    Stop(root_);

    std::vector<std::int64_t> targets;
    std::unordered_set<std::int64_t> seen;
    for (int round = 0; round < kMaxDiscoveryRounds; ++round) {
      std::vector<std::int64_t> candidates;
      if (round == 0) candidates = child_pids;
      auto desc = d_.Descendants(root_);
      candidates.insert(candidates.end(), desc.begin(), desc.end());
      bool any_new = false;
      for (auto pid : candidates) {
        if (!seen.insert(pid).second) continue;
        any_new = true;
        if (pid <= 0 || pid == root_) continue;
        // The start is read before the checks, so every signal below goes
        // only to the process they were made of.
        tovra::Result<TimePoint> start = d_.StartTime(pid);
        if (!d_.Alive(pid)) {
          r_.SkippedGone.push_back(pid);
        } else if (Protected(pid) || !IsDescendantOf(pid, root_, d_)) {
          r_.SkippedRecycled.push_back(pid);
        } else if (!SameUsers(pid)) {
          SkipOtherUser(pid);
        } else {
          if (start) starts_[pid] = *start;
          Stop(pid);
          targets.push_back(pid);
        }
      }
      if (!any_new) break;
    }
    targets.push_back(root_);

    for (auto pid : targets) {
      if (auto s = Send(pid, kSIGTERM); s) {
        r_.SignalledPIDs.push_back(pid);
      } else if (!Gone(pid)) {
        r_.SurvivedPIDs.push_back(pid);
      } else {
        r_.SkippedGone.push_back(pid);
      }
    }

    // Thaw so the processes can act on SIGTERM; the root goes last so its
    // children are running when it starts to shut them down.
    for (auto pid : frozen_) {
      if (pid != root_) Resume(pid);
    }
    if (std::find(frozen_.begin(), frozen_.end(), root_) != frozen_.end()) Resume(root_);
    frozen_.clear();

    const auto grace_end = d_.Now() + kGrace;
    for (;;) {
      if (NoneAlive(r_.SignalledPIDs) || d_.Now() >= grace_end) break;
      if (d_.Cancelled && d_.Cancelled()) {
        r_.GraceCut = true;
        break;
      }
      d_.Sleep(kPoll);
    }

    FreezeTree();

    std::vector<std::int64_t> killed;
    std::unordered_set<std::int64_t> recycled_verified;  // skipped with a start time known
    int unverifiable = 0;
    for (auto pid : r_.SignalledPIDs) {
      if (!d_.Alive(pid)) continue;
      if (!SameUsers(pid)) {
        ++unverifiable;
        r_.SkippedRecycled.push_back(pid);
        continue;
      }
      if (!Reverify(pid)) {
        if (pid != root_ && !starts_.contains(pid)) {
          ++unverifiable;
        } else {
          recycled_verified.insert(pid);
        }
        r_.SkippedRecycled.push_back(pid);
        continue;
      }
      r_.UsedSIGKILL = true;
      if (auto s = Send(pid, kSIGKILL); !s) {
        r_.Errors.push_back(fmt::format("pid {}: {}", pid, s.error().Text()));
      } else {
        killed_.insert(pid);
      }
      killed.push_back(pid);
    }

    // Whatever this run stopped and did not kill runs again: a spared
    // process must not be left frozen by an order that did not end it.
    for (auto pid : frozen_) {
      if (!killed_.contains(pid)) Resume(pid);
    }
    frozen_.clear();

    if (!killed.empty()) {
      const auto kill_end = d_.Now() + kKillWait;
      for (;;) {
        if (d_.Now() >= kill_end || NoneAlive(killed)) break;
        d_.Sleep(kPoll);
      }
    }

    for (auto pid : r_.SignalledPIDs) {
      if (recycled_verified.contains(pid)) continue;
      if (d_.Alive(pid)) r_.SurvivedPIDs.push_back(pid);
    }

    // Processes of another user left alone at discovery count with those
    // that could not be re-verified.
    unverifiable += other_users_;
    if (!r_.SurvivedPIDs.empty()) {
      r_.Outcome = "kill_failed";
      r_.Detail = fmt::format("{} process(es) survived SIGKILL", r_.SurvivedPIDs.size());
      if (!r_.Errors.empty()) r_.Detail += fmt::format(" ({})", fmt::join(r_.Errors, "; "));
      if (unverifiable > 0) {
        r_.Detail += fmt::format(" [{} could not be re-verified and were left alone]", unverifiable);
      }
    } else if (!r_.SignalledPIDs.empty()) {
      r_.Outcome = "terminated";
      r_.Detail = fmt::format("signalled {} process(es), root pid {}", r_.SignalledPIDs.size(), root_);
      if (!r_.Errors.empty()) {
        r_.Detail += fmt::format(" (signal errors: {})", fmt::join(r_.Errors, "; "));
      }
      if (other_users_ > 0) {
        r_.Detail += fmt::format(" [{} could not be re-verified and were left alone]", other_users_);
      }
    } else {
      r_.Outcome = "session_not_found";
      if (r_.Detail.empty()) r_.Detail = "no live process in the session's set";
    }
  }

 private:
  void ProtectDaemon() {
    if (d_.SelfPID <= 1) return;
    std::int64_t cur = d_.SelfPID;
    protected_.insert(cur);
    for (int i = 0; i < kMaxParentSteps; ++i) {
      cur = d_.ParentPID(cur);
      if (cur <= 1 || !protected_.insert(cur).second) break;
    }
    self_group_ = d_.ProcessGroup(d_.SelfPID);
  }

  // Every signal of the run: to the process of pid this run first met,
  // when its start was read.
  Status Send(std::int64_t pid, int sig) const {
    std::optional<TimePoint> start;
    if (auto it = starts_.find(pid); it != starts_.end()) start = it->second;
    return d_.Signal(pid, sig, start);
  }

  // Whether the process this run met at pid has exited: nothing runs
  // there, or a process with another start took the pid over.
  bool Gone(std::int64_t pid) const {
    if (!d_.Alive(pid)) return true;
    auto it = starts_.find(pid);
    if (it == starts_.end()) return false;
    auto now = d_.StartTime(pid);
    return now && *now != it->second;
  }

  // Whether pid runs as the root's users: always without a user check;
  // never when either cannot be read.
  bool SameUsers(std::int64_t pid) const {
    if (!d_.Users) return true;
    if (!root_users_) return false;
    std::optional<ProcessUsers> u = d_.Users(pid);
    return u && *u == *root_users_;
  }

  void SkipOtherUser(std::int64_t pid) {
    if (!skipped_users_.insert(pid).second) return;
    r_.SkippedRecycled.push_back(pid);
    ++other_users_;
  }

  void Stop(std::int64_t pid) {
    if (Protected(pid)) return;
    if (auto s = Send(pid, kSIGSTOP); !s) {
      r_.Errors.push_back(fmt::format("pid {} SIGSTOP: {}", pid, s.error().Text()));
      return;
    }
    if (std::find(frozen_.begin(), frozen_.end(), pid) == frozen_.end()) frozen_.push_back(pid);
  }

  void Resume(std::int64_t pid) {
    if (auto s = Send(pid, kSIGCONT); !s && !Gone(pid)) {
      r_.Errors.push_back(fmt::format("pid {} SIGCONT: {}", pid, s.error().Text()));
    }
  }

  void RememberStart(std::int64_t pid) {
    if (auto t = d_.StartTime(pid); t) starts_[pid] = *t;
  }

  bool NoneAlive(const std::vector<std::int64_t>& pids) const {
    return std::none_of(pids.begin(), pids.end(), [&](auto p) { return d_.Alive(p); });
  }

  bool Reverify(std::int64_t pid) const {
    if (Protected(pid)) return false;
    if (pid == root_) {
      auto ok = IdentityMatches(pid, root_start_, d_);
      return ok && *ok;
    }
    if (auto it = starts_.find(pid); it != starts_.end()) {
      if (auto now = d_.StartTime(pid); now && *now == it->second) return true;
    }
    return IsDescendantOf(pid, root_, d_);
  }

  bool InRootGroupSinceStart(std::int64_t pid) const {
    if (d_.ProcessGroup(pid) != root_group_) return false;
    auto t = d_.StartTime(pid);
    return t && *t >= began_;
  }

  void Adopt(std::int64_t pid, std::unordered_set<std::int64_t>& tree) {
    if (!tree.insert(pid).second) return;
    r_.SignalledPIDs.push_back(pid);
    r_.LatePIDs.push_back(pid);
    RememberStart(pid);
  }

  void FreezeTree() {
    std::unordered_set<std::int64_t> tree(r_.SignalledPIDs.begin(), r_.SignalledPIDs.end());
    std::vector<std::int64_t> frontier;
    for (auto pid : r_.SignalledPIDs) {
      if (d_.Alive(pid) && SameUsers(pid) && Reverify(pid)) frontier.push_back(pid);
    }
    r_.RootLeadsGroup = root_group_ == root_;
    std::unordered_set<std::int64_t> frozen_here;
    for (int round = 0; round < kMaxFreezeRounds; ++round) {
      if (frontier.empty() && r_.RootLeadsGroup) {
        for (auto pid : d_.GroupMembers(root_group_)) {
          if (pid <= 1 || pid == root_ || tree.contains(pid) || frozen_here.contains(pid)) continue;
          if (Protected(pid) || skipped_users_.contains(pid) || !d_.Alive(pid) || !InRootGroupSinceStart(pid)) {
            continue;
          }
          std::int64_t cur = pid;
          bool adopt = false;
          for (int i = 0; i < kMaxParentSteps; ++i) {
            cur = d_.ParentPID(cur);
            if (cur <= 1 || tree.contains(cur)) {
              adopt = true;
              break;
            }
            if (!InRootGroupSinceStart(cur)) break;
          }
          if (adopt && !SameUsers(pid)) {
            SkipOtherUser(pid);
          } else if (adopt) {
            Adopt(pid, tree);
            frontier.push_back(pid);
          }
        }
      }
      if (frontier.empty()) break;
      std::vector<std::int64_t> handled;
      for (auto pid : frontier) {
        if (frozen_here.contains(pid)) continue;
        frozen_here.insert(pid);
        handled.push_back(pid);
        Stop(pid);
      }
      std::vector<std::int64_t> next;
      for (auto pid : handled) {
        for (auto c : d_.Descendants(pid)) {
          if (c <= 1 || c == root_ || frozen_here.contains(c) || Protected(c) || skipped_users_.contains(c)) continue;
          if (!d_.Alive(c) || !IsDescendantOf(c, pid, d_)) continue;
          if (!SameUsers(c)) {
            SkipOtherUser(c);
            continue;
          }
          Adopt(c, tree);
          next.push_back(c);
        }
      }
      frontier = std::move(next);
    }
  }

  const Deps& d_;
  std::int64_t root_;
  TimePoint root_start_;
  std::int64_t root_group_ = 0;
  TimePoint began_;
  std::unordered_set<std::int64_t> protected_;
  std::int64_t self_group_ = 0;
  std::vector<std::int64_t> frozen_;  // stopped by this run and not yet resumed, in order
  std::unordered_set<std::int64_t> killed_;
  std::unordered_map<std::int64_t, TimePoint> starts_;
  std::optional<ProcessUsers> root_users_;
  std::unordered_set<std::int64_t> skipped_users_;
  int other_users_ = 0;
  Result r_;
};

}  // namespace

tovra::Result<LocalID> StartTimeFromLocalID(std::string_view id) {
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == id.size()) {
    return Fail(fmt::format("malformed local session id {}: want {{pid}}-{{startTimeUs}}", textfmt::QuoteText(id)));
  }
  auto pid = ParseInt(id.substr(0, dash));
  if (!pid) {
    return Fail(WrapAs(pid.error(), fmt::format("malformed pid in local session id {}: {}", textfmt::QuoteText(id),
                                                pid.error().Text())));
  }
  auto us = ParseInt(id.substr(dash + 1));
  if (!us) {
    return Fail(WrapAs(us.error(), fmt::format("malformed start time in local session id {}: {}",
                                               textfmt::QuoteText(id), us.error().Text())));
  }
  if (*us <= 0) return Fail(fmt::format("non-positive start time in local session id {}", textfmt::QuoteText(id)));
  return LocalID{*pid, TimePoint(microseconds(*us))};
}

bool IsDescendantOf(std::int64_t pid, std::int64_t ancestor, const Deps& deps) {
  if (pid <= 1 || ancestor <= 1 || pid == ancestor) return pid == ancestor;
  std::int64_t cur = pid;
  for (int i = 0; i < kMaxParentSteps; ++i) {
    cur = deps.ParentPID(cur);
    if (cur == ancestor) return true;
    if (cur <= 1) return false;
  }
  return false;
}

tovra::Result<bool> IdentityMatches(std::int64_t pid, TimePoint expected, const Deps& deps) {
  auto t = deps.StartTime(pid);
  if (!t) return Fail(t.error());
  return WithinSlack(*t, expected);
}

Report Terminate(std::string_view local_id, std::int64_t root_pid,
                 const std::vector<std::int64_t>& child_pids, const Deps& deps) {
  Result r;
  if (!deps.StartTime || !deps.Signal || !deps.Alive || !deps.ParentPID || !deps.Descendants ||
      !deps.ProcessGroup || !deps.GroupMembers || !deps.Now || !deps.Sleep) {
    return Refuse(std::move(r), "terminate: incomplete dependencies", Error("terminate: Deps has nil fields"));
  }
  if (root_pid <= 1) {
    return Refuse(std::move(r), fmt::format("refused: root pid {} is not a signallable process", root_pid),
                  Errorf("terminate: refusing non-positive root pid {}", root_pid));
  }
  auto id = StartTimeFromLocalID(local_id);
  if (!id) return Refuse(std::move(r), id.error().Text(), id.error());
  if (id->pid != root_pid) {
    return Refuse(std::move(r),
                  fmt::format("refused: local session id {} names pid {} but the order targets pid {}",
                              textfmt::QuoteText(local_id), id->pid, root_pid),
                  Errorf("terminate: local id pid {} != root pid {}", id->pid, root_pid));
  }

  // The root's start is read once: the value checked against the local id
  // is the one every later signal to the root is checked against.
  auto seen = deps.StartTime(root_pid);
  Run run(deps, root_pid, id->start, seen ? *seen : id->start);
  if (run.RootIsAncestorOfDaemon(root_pid)) {
    return Refuse(std::move(r), fmt::format("refused: root pid {} is the daemon or one of its ancestors", root_pid),
                  Errorf("terminate: refusing root pid {}: it is the daemon or one of its ancestors", root_pid));
  }
  if (run.Protected(root_pid)) {
    return Refuse(std::move(r), fmt::format("refused: root pid {} is in the daemon's process group", root_pid),
                  Errorf("terminate: refusing root pid {}: it is in the daemon's process group", root_pid));
  }

  if (!seen) {
    if (deps.Alive(root_pid)) {
      return Refuse(std::move(r),
                    fmt::format("cannot verify root pid {} identity: {}", root_pid, seen.error().Text()),
                    WrapAs(seen.error(), fmt::format("verify root pid {}: {}", root_pid, seen.error().Text())));
    }
    r.Outcome = "session_not_found";
    r.SkippedGone = {root_pid};
    r.Detail = "root process had already exited";
    return Report{std::move(r), std::nullopt};
  }
  if (!WithinSlack(*seen, id->start)) {
    r.SkippedRecycled = {root_pid};
    return Refuse(std::move(r),
                  fmt::format("refused: pid {} is no longer the session's process (start time mismatch)", root_pid),
                  Error("root pid start time does not match the session; pid was recycled"));
  }

  run.Execute(child_pids);
  return Report{std::move(run.result()), std::nullopt};
}

Deps PlatformDeps(std::function<bool()> cancelled) {
  Deps d;
  d.StartTime = [](std::int64_t pid) { return procscan::ProcessStartTime(pid); };
  d.Signal = [](std::int64_t pid, int sig, std::optional<TimePoint> start) -> Status {
    if (!platform::build().process_signal) {
      return Fail(fmt::format("process-signal termination not supported on {}", platform::build().os));
    }
    if (pid <= 1 || pid > INT_MAX || !platform::InProcessScope(static_cast<int>(pid))) {
      return Fail(fmt::format("pid {} is outside the process scope", pid));
    }
    return platform::SignalThroughPidfd(static_cast<int>(pid), sig, [pid, start]() -> Status {
      if (!start) return {};
      auto now = procscan::ProcessStartTime(pid);
      if (!now) return Fail(now.error());
      if (*now != *start) return Fail(fmt::format("pid {} is no longer the process this order met", pid));
      return {};
    });
  };
  d.Alive = [](std::int64_t pid) { return platform::ProbeProcess(pid) == platform::ProcessLiveness::kRunning; };
  d.ParentPID = [](std::int64_t pid) { return procscan::ProcessParentPID(pid); };
  d.Descendants = [](std::int64_t pid) { return procscan::ProcessDescendants(pid); };
  d.ProcessGroup = [](std::int64_t pid) { return procscan::ProcessGroupID(pid); };
  d.GroupMembers = [](std::int64_t pgid) { return procscan::ProcessGroupMembers(pgid); };
  d.Now = [] { return std::chrono::system_clock::now(); };
  d.Sleep = [](std::chrono::nanoseconds n) { std::this_thread::sleep_for(n); };
  d.Cancelled = std::move(cancelled);
  d.Users = [](std::int64_t pid) -> std::optional<ProcessUsers> {
    if (!platform::build().process_owner || pid <= 0 || pid > INT_MAX ||
        !platform::InProcessScope(static_cast<int>(pid))) {
      return std::nullopt;
    }
    std::optional<platform::ProcessUsers> u = platform::ReadProcessUsers(static_cast<int>(pid));
    if (!u) return std::nullopt;
    return ProcessUsers{u->real, u->effective};
  };
  d.SelfPID = platform::SelfPID();
  return d;
}

}  // namespace tovra::terminate
