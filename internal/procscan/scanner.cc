#include "internal/procscan/scanner.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "internal/json/writer.h"
#include "internal/platform/build.h"
#include "internal/procscan/lister.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/task/loop.h"

namespace tovra::procscan {

std::string MarshalAgentProcess(const AgentProcess& p) {
  json::Writer w;
  w.BeginObject();
  w.StringField("platform", p.platform);
  w.IntField("pid", p.pid);
  w.IntField("ppid", p.ppid);
  w.StringField("binary_path", p.binary_path);
  w.StringField("state", p.state);
  w.DoubleField("cpu_percent", p.cpu_percent);
  w.IntField("memory_mb", p.memory_mb);
  w.StringField("started_at", textfmt::FormatRFC3339Nano(p.started_at));
  w.IntField("start_time_us", p.start_time_us, json::Omit::kEmpty);
  w.EndObject();
  return w.Text();
}

bool ReportChanged(const std::vector<AgentProcess>& old_report, const std::vector<AgentProcess>& new_report) {
  if (old_report.size() != new_report.size()) return true;
  std::map<std::int64_t, const AgentProcess*> old_by_pid;
  for (const AgentProcess& p : old_report) old_by_pid[p.pid] = &p;
  std::map<std::int64_t, bool> seen;
  for (const AgentProcess& p : new_report) {
    auto it = old_by_pid.find(p.pid);
    if (it == old_by_pid.end() || it->second->platform != p.platform ||
        it->second->start_time_us != p.start_time_us) {
      return true;
    }
    seen[p.pid] = true;
  }
  for (const auto& [pid, _] : old_by_pid) {
    if (!seen.contains(pid)) return true;
  }
  return false;
}

Scanner::Scanner(std::chrono::nanoseconds interval, OnChange on_change)
    : interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::seconds(5)),
      on_change_(std::move(on_change)),
      self_pid_(::getpid()) {}

Scanner::~Scanner() = default;

void Scanner::SetOnEveryTick(OnEveryTick cb) {
  std::unique_lock lock(mu_);
  on_every_tick_ = std::move(cb);
}

void Scanner::SetListerForTesting(Lister lister) { lister_ = std::move(lister); }
void Scanner::SetTickHookForTesting(std::function<void(const task::Context&)> hook) { tick_hook_ = std::move(hook); }

void Scanner::Stop() { stop_.request_stop(); }

void Scanner::Start(const task::Context& ctx) {
  // One context for the whole run: it ends with the caller's or with Stop.
  task::Context run = task::WithStopToken(ctx, stop_.get_token());
  Tick(run);
  while (!run.Done()) {
    if (!task::SleepFor(run.stop_token(), interval_)) break;
    Tick(run);
  }
  run.Cancel();
}

void Scanner::Tick(const task::Context& ctx) {
  if (tick_hook_) {
    tick_hook_(ctx);
    return;
  }
  if (ctx.Done()) return;
  Listing listing;
  if (lister_) {
    listing = lister_(self_pid_);
  } else if (platform::build().process_lister) {
    // Only the scanning task calls Tick, so the lister needs no lock.
    if (!platform_lister_) platform_lister_ = std::make_unique<ProcessLister>();
    listing = platform_lister_->List(self_pid_);
  }
  std::erase_if(listing.agents, [this](const AgentProcess& p) { return p.pid == self_pid_; });
  bool changed;
  OnEveryTick every;
  {
    std::unique_lock lock(mu_);
    changed = ReportChanged(last_report_, listing.agents);
    if (changed) last_report_ = listing.agents;
    last_all_ = listing.all;
    every = on_every_tick_;
  }
  if (changed && on_change_) on_change_(listing.agents, listing.all);
  if (every && !listing.all.empty()) every(listing.all);
}

std::vector<AgentProcess> Scanner::Current() {
  std::shared_lock lock(mu_);
  return last_report_;
}

std::vector<ProcessEntry> Scanner::CurrentAll() {
  std::shared_lock lock(mu_);
  return last_all_;
}

int Scanner::ActiveCount() {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const AgentProcess& p : last_report_) {
    if (p.state.empty() || p.state == "running") ++n;
  }
  return n;
}

}  // namespace tovra::procscan
