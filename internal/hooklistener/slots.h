// Who holds the hook listener's slots. Every slot is idle, waiting for its
// connection's frame header, or past it (reading the body, judging,
// answering); a root connection counts as past its header from the start.
//
// Two rules keep one local account from starving the hook lane:
//   - a uid other than root holds at most a fixed number of slots at once
//     (TryHold); the listener closes a connection over it at accept;
//   - when every slot is held, a new client takes the slot of the oldest
//     connection still waiting for its header (EvictOldest): its socket is
//     shut down, so the slot's blocking read returns at once.
// Root's connections and a frame whose header has arrived are never evicted.
//
// Each slot's entry has a small lock of its own, taken by its slot thread at
// its three transitions and by the evicting thread for the one entry it
// closes; the scan for the oldest entry reads atomics only. All methods are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/hookpipe/hookpipe.h"

namespace tovra::hooklistener {

// Slots one uid other than root may hold at once: a quarter of the 256, so
// that one account alone can never hold them all.
inline constexpr int kSlotsPerUid = 64;

class SlotTable {
 public:
  // slots entries; per_uid_cap below 1 means no cap.
  SlotTable(int slots, int per_uid_cap);
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // The key a connection's peer is counted under: its uid, or -1 when the
  // peer could not be identified (such peers share one quota).
  static std::int64_t KeyOf(const hookpipe::PeerIdentity& id);

  // Takes one of the key's slots; false when it holds its cap already.
  // Root (key 0) is never capped and never counted. Release undoes a hold.
  bool TryHold(std::int64_t key);
  void Release(std::int64_t key);
  // Slots the key holds now.
  int Held(std::int64_t key) const;

  // Slot i took conn (which must stay alive until End(i)) from the peer
  // counted under key, at accepted_ns (steady clock); it waits for its header
  // now, unless root's (key 0).
  void Begin(int i, hookpipe::Conn* conn, std::int64_t key, std::int64_t accepted_ns);
  // Slot i's connection delivered its whole header; false when the slot was
  // evicted first (the connection is closed then).
  bool PastHeader(int i);
  // Slot i's connection ended; after this it may be destroyed.
  void End(int i);

  struct Evicted {
    std::int64_t key = 0;
    std::int64_t accepted_ns = 0;
  };
  // Closes the connection of the slot that has waited longest for its
  // header, root's excepted; nothing when no slot waits for one.
  std::optional<Evicted> EvictOldest();

 private:
  enum State : int { kIdle = 0, kAwaitingHeader = 1, kPastHeader = 2, kEvicted = 3 };
  struct alignas(64) Entry {
    std::mutex mu;
    std::atomic<int> state{kIdle};
    std::atomic<std::int64_t> since{0};
    hookpipe::Conn* conn = nullptr;  // under mu
    std::int64_t key = 0;            // under mu
  };

  const int slots_;
  const int per_uid_cap_;
  std::unique_ptr<Entry[]> entries_;
  mutable std::mutex held_mu_;
  std::unordered_map<std::int64_t, int> held_;
};

}  // namespace tovra::hooklistener
