#include "internal/procscan/lister.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include "internal/platform/process_scope.h"
#include "internal/platform/process_stat.h"

namespace tovra::procscan {
namespace {

bool ParsePid(std::string_view name, int& pid) {
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return ec == std::errc() && p == name.data() + name.size() && pid > 0;
}

std::string StateWord(char state) { return state == 'T' || state == 't' ? "stopped" : "running"; }

}  // namespace

ProcessLister::ProcessLister(std::shared_ptr<ScriptMatcher> matcher, CommandReader read)
    : matcher_(matcher ? std::move(matcher) : std::make_shared<ScriptMatcher>()),
      read_(read ? std::move(read) : CommandReader(ReadProcessCommand)) {}

Scanner::Listing ProcessLister::List(std::int64_t self_pid) {
  std::vector<platform::ProcessStat> stats;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      int pid = 0;
      if (!ParsePid(e->d_name, pid)) continue;
      auto st = platform::ReadProcessStat(pid, platform::StatRecord::kProcess);
      if (!st) continue;  // vanished, unreadable or malformed: unknown
      stats.push_back(std::move(*st));
      if (stats.size() >= kListerCap) break;
    }
    ::closedir(d);
  }

  // The scope seam: only the scope pid's descendants are listed.
  if (const std::optional<int> scope = platform::ProcessScopePID()) {
    std::unordered_map<int, int> parent;
    parent.reserve(stats.size());
    for (const platform::ProcessStat& st : stats) parent[st.pid] = st.ppid;
    auto parent_of = [&](int p) {
      auto it = parent.find(p);
      return it == parent.end() ? 0 : it->second;
    };
    std::erase_if(stats, [&](const platform::ProcessStat& st) {
      return st.pid == *scope || !platform::DescendsFrom(st.pid, *scope, parent_of);
    });
  }

  // The daemon's own lineage never counts as an agent.
  std::unordered_set<int> lineage;
  {
    std::unordered_map<int, int> parent;
    for (const platform::ProcessStat& st : stats) parent[st.pid] = st.ppid;
    int p = static_cast<int>(self_pid);
    for (int i = 0; i < 64 && p > 1 && lineage.insert(p).second; ++i) {
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }

  static const long hz = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();

  Scanner::Listing out;
  out.all.reserve(stats.size());
  std::unordered_set<int> live;
  live.reserve(stats.size());
  for (const platform::ProcessStat& st : stats) {
    out.all.push_back(ProcessEntry{st.pid, st.ppid, st.comm});
    live.insert(st.pid);
    if (st.state == 'Z' || st.state == 'X' || st.state == 'x') continue;
    auto it = memo_.find(st.pid);
    if (it == memo_.end() || it->second.start_ticks != st.start_ticks || it->second.comm != st.comm) {
      if (it == memo_.end() && memo_.size() >= kListerCap) continue;  // full: classified once pruned
      std::optional<ProcessCommand> cmd = read_(st.pid);
      // A process caught inside exec has its new name but not yet its
      // arguments (and a vanished one has neither): it is no agent in this
      // scan and is read again at the next, rather than remembered as no
      // agent for the rest of its life. Kernel threads have no arguments
      // ever and are remembered.
      const bool kernel_thread = st.pid == 2 || st.ppid == 2;
      if ((!cmd || cmd->argv.empty()) && !kernel_thread) {
        if (it != memo_.end()) memo_.erase(it);
        continue;
      }
      Incarnation inc;
      inc.start_ticks = st.start_ticks;
      inc.comm = st.comm;
      if (cmd) {
        ++classified_;
        task::Context ctx = task::WithTimeout(task::Background(), kClassifyBudget);
        inc.agent = ClassifyAgent(ctx, *cmd, *matcher_);
        ctx.Cancel();
        inc.exe = std::move(cmd->exe);
      }
      it = memo_.insert_or_assign(st.pid, std::move(inc)).first;
    }
    const Incarnation& inc = it->second;
    if (!inc.agent || lineage.contains(st.pid)) continue;
    AgentProcess a;
    a.platform = inc.agent->platform;
    a.pid = st.pid;
    a.ppid = st.ppid;
    a.binary_path = inc.exe;
    a.state = StateWord(st.state);
    if (std::optional<std::int64_t> start = platform::ProcessStartMicros(st)) {
      a.start_time_us = *start;
      a.started_at = std::chrono::system_clock::time_point(std::chrono::microseconds(*start));
      const std::int64_t life_us = now_us - *start;
      if (hz > 0 && life_us > 0) {
        const double cpu_s = static_cast<double>(st.utime + st.stime) / static_cast<double>(hz);
        a.cpu_percent = cpu_s * 1e8 / static_cast<double>(life_us);
      }
    }
    if (page > 0 && st.rss_pages > 0) a.memory_mb = st.rss_pages * page / (1024 * 1024);
    out.agents.push_back(std::move(a));
  }
  // Only live processes are remembered.
  std::erase_if(memo_, [&](const auto& kv) { return !live.contains(kv.first); });
  return out;
}

}  // namespace tovra::procscan
