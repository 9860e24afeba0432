// Parent links of long-lived processes, remembered across hook connections.
//
// The snapshot of a hook's peer reads the stat record of every process from
// the peer up to the root, one open and read each; above the hook and the
// shell that runs it, the chain (the agent, its terminal, the login session)
// is the same for every call. A remembered link is held with a process file
// descriptor (pidfd) of its process: while that descriptor shows the process
// alive, the pid still names that process and its start is the one read. Its
// parent is the one read for as long as that parent lives (a parent's exit is
// what gives a process another parent), which the walk learns from the
// parent's own link or its fresh read, and then reads the child again.
//
// Only processes that had lived a while when read are remembered: the hook
// and its shell come and go with each call and would only cost descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/errors/error.h"
#include "internal/platform/process_stat.h"

namespace tovra::hookadmit {

class AncestorCache {
 public:
  struct Link {
    int ppid = 0;
    std::uint64_t start_ticks = 0;
  };

  // Links remembered at most; the least recently used one makes room.
  static constexpr std::size_t kCap = 128;
  // A process read younger than this is not remembered.
  static constexpr std::chrono::seconds kMinAge{1};

  // min_age: how long a process must have lived when read to be remembered.
  explicit AncestorCache(std::chrono::microseconds min_age = kMinAge) : min_age_(min_age) {}
  ~AncestorCache();
  AncestorCache(const AncestorCache&) = delete;
  AncestorCache& operator=(const AncestorCache&) = delete;

  // The one the daemon's hook connections share.
  static AncestorCache& Shared();

  // The link of pid when it is remembered and its process still lives (a
  // link whose process has exited is dropped).
  std::optional<Link> Find(int pid);
  // Reads pid's stat record; remembers its link when the process had lived
  // kMinAge and a descriptor of that very process could be held.
  Result<platform::ProcessStat> Read(int pid);
  // Drops pid's link, if any.
  void Forget(int pid);

  std::size_t size() const;
  // Lookups answered from a remembered link.
  std::uint64_t hits() const;

 private:
  struct Entry {
    Link link;
    int fd = -1;
    std::uint64_t used = 0;
  };
  void Remember(int pid, const Link& link, int fd);

  const std::chrono::microseconds min_age_;
  mutable std::mutex mu_;
  std::unordered_map<int, Entry> entries_;
  std::uint64_t tick_ = 0;
  std::uint64_t hits_ = 0;
};

}  // namespace tovra::hookadmit
