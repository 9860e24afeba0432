// Test doubles of the tracker's tests: an inspector answering from tables,
// a drop counter to read reasons back, and a lifecycle recorder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/drops/drops.h"
#include "internal/unisession/process_queries.h"
#include "internal/unisession/session.h"

namespace tovra::unisession::testing {

// The pid the trackers of the tests take for the daemon's own, far from
// every fake pid.
inline constexpr std::int64_t kTestSelfPID = 3'999'999;

struct FakeProcess {
  bool alive = true;
  std::optional<CommandLine> cmdline;
  std::optional<std::uint64_t> identity;
  std::int64_t ppid = 0;
  std::optional<std::int64_t> start_us;
  std::optional<std::uint32_t> uid;
  std::string working_dir;
};

class FakeInspector final : public Inspector {
 public:
  std::map<std::int64_t, FakeProcess> procs;
  std::map<std::string, std::uint32_t> path_owners;
  std::optional<std::uint32_t> file_owner;  // of every open file
  int cmdline_reads = 0;
  int wd_reads = 0;

  bool Alive(std::int64_t pid) override {
    std::lock_guard g(mu_);
    auto it = procs.find(pid);
    return it != procs.end() && it->second.alive;
  }
  std::optional<CommandLine> ReadCommandLine(std::int64_t pid) override {
    std::lock_guard g(mu_);
    ++cmdline_reads;
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : it->second.cmdline;
  }
  std::optional<std::uint64_t> Identity(std::int64_t pid) override {
    std::lock_guard g(mu_);
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : it->second.identity;
  }
  std::int64_t ParentPID(std::int64_t pid) override {
    std::lock_guard g(mu_);
    auto it = procs.find(pid);
    return it == procs.end() ? 0 : it->second.ppid;
  }
  std::optional<std::int64_t> StartUnixMicro(std::int64_t pid) override {
    std::lock_guard g(mu_);
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : it->second.start_us;
  }
  std::optional<std::uint32_t> UID(std::int64_t pid) override {
    std::lock_guard g(mu_);
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : it->second.uid;
  }
  std::string WorkingDir(std::int64_t pid, std::chrono::nanoseconds) override {
    std::lock_guard g(mu_);
    ++wd_reads;
    auto it = procs.find(pid);
    return it == procs.end() ? "" : it->second.working_dir;
  }
  std::optional<std::uint32_t> FileOwner(int) override { return file_owner; }
  std::optional<std::uint32_t> PathOwner(std::string_view path) override {
    auto it = path_owners.find(std::string(path));
    if (it == path_owners.end()) return std::nullopt;
    return it->second;
  }
  // With real_lineage the test process's own ancestors (which the tracker
  // protects); else none, so that fake pids never meet a real ancestor.
  bool real_lineage = false;
  // Otherwise the table's parent, verified as the platform's is: none when
  // the recorded parent started after the child (a reused pid).
  std::optional<std::int64_t> Creator(std::int64_t pid) override {
    if (real_lineage) return PlatformInspector().Creator(pid);
    std::lock_guard g(mu_);
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    const std::int64_t ppid = it->second.ppid;
    if (ppid <= 0) return ppid == 0 ? std::optional<std::int64_t>(0) : std::nullopt;
    auto parent = procs.find(ppid);
    if (parent != procs.end() && parent->second.start_us && it->second.start_us &&
        *parent->second.start_us > *it->second.start_us) {
      return std::nullopt;
    }
    return ppid;
  }

 private:
  std::mutex mu_;
};

// Installs a fresh process-wide drop counter for the test's lifetime.
class DropScope {
 public:
  DropScope() : counter_(std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1))) {
    drops::ResetDefaultForTesting();
    drops::SetDefault(counter_);
  }
  ~DropScope() { drops::ResetDefaultForTesting(); }
  std::uint64_t Count(std::string_view layer, std::string_view name) const {
    std::uint64_t n = 0;
    for (const auto& rc : drops::DefaultDroppedByReason()) {
      if (rc.layer == layer && rc.reason == name) n += rc.count;
    }
    return n;
  }

 private:
  std::shared_ptr<drops::Counter> counter_;
};

struct Delivery {
  std::int64_t root_pid;
  std::string word;
  std::string state;
};

class Recorder {
 public:
  LifecycleCallback Callback() {
    return [this](const Session& s, std::string_view word) {
      std::lock_guard g(mu_);
      got_.push_back({s.root_pid, std::string(word), s.state});
    };
  }
  std::vector<Delivery> Take() {
    std::lock_guard g(mu_);
    return std::exchange(got_, {});
  }
  int CountOf(std::string_view word) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const Delivery& d : got_) n += d.word == word ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Delivery> got_;
};

}  // namespace tovra::unisession::testing
