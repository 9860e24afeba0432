// The periodic scan for AI agent processes. Where the platform lists
// processes (platform::build().process_lister) each scan lists them through
// a ProcessLister (lister.h); elsewhere every scan reports nothing, so the
// reports stay empty and the callbacks never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/task/context.h"

namespace tovra::procscan {

// One scanned agent process.
struct AgentProcess {
  std::string platform;
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::string binary_path;
  std::string state;  // "running" or empty counts as active
  double cpu_percent = 0;
  std::int64_t memory_mb = 0;
  std::chrono::system_clock::time_point started_at{};
  std::int64_t start_time_us = 0;
};

// The record's JSON form, as the agent inventory and the watch command read
// it: "platform", "pid", "ppid", "binary_path", "state", "cpu_percent",
// "memory_mb", "started_at" (RFC 3339, UTC, nanoseconds as needed) and
// "start_time_us" (omitted when 0).
std::string MarshalAgentProcess(const AgentProcess& p);

struct ProcessEntry {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::string comm;
};

// Whether a new agent report differs from the old: another length, a pid
// missing on either side, or a pid with another platform or another start
// time (a reused pid is another process). Order and the other fields do not
// count.
bool ReportChanged(const std::vector<AgentProcess>& old_report, const std::vector<AgentProcess>& new_report);

class ProcessLister;

class Scanner {
 public:
  using OnChange = std::function<void(const std::vector<AgentProcess>&, const std::vector<ProcessEntry>&)>;
  using OnEveryTick = std::function<void(const std::vector<ProcessEntry>&)>;
  // The platform's lister: the agents and the full list of one scan.
  struct Listing {
    std::vector<AgentProcess> agents;
    std::vector<ProcessEntry> all;
  };
  using Lister = std::function<Listing(std::int64_t self_pid)>;

  // interval <= 0 means 5 s. Records this process's pid, which reports exclude.
  Scanner(std::chrono::nanoseconds interval, OnChange on_change);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  void SetOnEveryTick(OnEveryTick cb);
  // Replaces the platform lister (none on this build). Before Start.
  void SetListerForTesting(Lister lister);
  // Replaces a whole scan. Before Start.
  void SetTickHookForTesting(std::function<void(const task::Context&)> hook);

  // Scans at once, then every interval, until Stop or ctx ends; blocks.
  void Start(const task::Context& ctx);
  // Ends Start; safe to call more than once and before Start.
  void Stop();

  std::vector<AgentProcess> Current();
  std::vector<ProcessEntry> CurrentAll();
  int ActiveCount();
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  void Tick(const task::Context& ctx);

  std::chrono::nanoseconds interval_;
  OnChange on_change_;
  std::int64_t self_pid_;
  std::stop_source stop_;
  std::shared_mutex mu_;
  std::vector<AgentProcess> last_report_;
  std::vector<ProcessEntry> last_all_;
  OnEveryTick on_every_tick_;
  Lister lister_;
  std::unique_ptr<ProcessLister> platform_lister_;
  std::function<void(const task::Context&)> tick_hook_;
};

}  // namespace tovra::procscan
