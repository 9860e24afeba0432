// A bounded cache of analysed script bodies, so that a script that runs
// again unchanged is not read and parsed again. A body is reused only for
// the same root and relative path while the file keeps its device, file
// number, both times and size.
//
// This build does not read script files (every read that would need one ends
// "unsupported_os"), so nothing creates a memo yet; its bounds and the
// counts the daemon reports are here.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "internal/clock/clock.h"
#include "internal/scriptread/body.h"

namespace tovra::scriptread {

struct MemoKey {
  std::string root;
  std::string rel;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t size = 0;

  auto operator<=>(const MemoKey&) const = default;
};

class Memo {
 public:
  // At most cap entries and max_bytes of body text, none served later than
  // ttl after it was stored; ages are read from clock, which must outlive
  // the memo.
  Memo(std::size_t cap, std::size_t max_bytes, std::chrono::nanoseconds ttl, clock::Clock& clock);
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;

  // Total size of the bodies held; 0 for an absent memo.
  static std::size_t Bytes(const Memo* memo);
  // Number of entries; 0 for an absent memo.
  static std::size_t Len(const Memo* memo);

 private:
  friend struct MemoTestAccess;

  struct Entry {
    MemoKey key;
    Body body;
    std::chrono::steady_clock::time_point stored;
  };
  using Order = std::list<Entry>;  // oldest first

  // Drops expired entries, then the oldest, until the memo is within its
  // bounds. Needs mu_ held.
  void EvictLocked();

  mutable std::mutex mu_;
  std::size_t cap_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::chrono::nanoseconds ttl_;
  clock::Clock* now_;
  std::map<MemoKey, Order::iterator> entries_;
  Order order_;
};

}  // namespace tovra::scriptread
