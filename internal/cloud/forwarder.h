// The event forwarder: the one road by which an event reaches ingest. Enqueue
// files each event on the hot lane (decisions, LLM and MCP traffic, sessions,
// findings, drop reports) or the bulk lane without blocking; a flush loop per
// lane cuts batches, pushes them with retries, and spools to disk what cannot
// be delivered or held. Events read back from a spool are settled in the
// spool (its persisted head moves over them) only once they were pushed,
// booked as lost, or appended again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/buffer/ring.h"
#include "internal/clock/clock.h"
#include "internal/cloud/event.h"
#include "internal/cloud/forwarder_health.h"
#include "internal/cloud/spool.h"

namespace tovra::cloud {

class Client;

inline constexpr std::size_t kBatchMaxBytes = std::size_t{8} << 20;
inline constexpr std::size_t kUnencodableEventBytes = 65536;
inline constexpr int kPushAttempts = 6;

struct LaneConfig {
  std::size_t buffer_cap = 0;
  std::chrono::nanoseconds flush_interval{0};
  std::size_t batch_size = 0;
};
inline constexpr LaneConfig kHotLane{5000, std::chrono::milliseconds(200), 256};
inline constexpr LaneConfig kBulkLane{20000, std::chrono::seconds(1), 1000};

// True when the event rides the hot lane.
bool IsHotEvent(const TovraEvent& e);

struct ForwarderOptions {
  // Fills the event's capabilities first (the intent package's Annotate).
  std::function<TovraEvent(TovraEvent)> annotate;
  // The budget meter: observes every event accepted.
  std::function<void(const TovraEvent&)> observe;
  // The meter's save loop, run as one of the forwarder's tasks until stop.
  std::function<void(std::stop_token)> budget_loop;
  // The meter's last save, at the end of Stop.
  std::function<void()> budget_save;
  // Retry waits; when set a wait calls it and then only looks at the stop.
  std::function<void(std::chrono::nanoseconds)> sleep;
  clock::Clock* clock = nullptr;  // null: the system clock
  // Uniform in [0, n) nanoseconds; null: a seeded engine.
  std::function<std::int64_t(std::int64_t n)> jitter;
  LaneConfig hot = kHotLane;
  LaneConfig bulk = kBulkLane;
  std::int64_t spool_cap = 0;  // 0: 2 GiB
};

struct LaneStats {
  std::uint64_t enqueued = 0, pushed = 0, push_errors = 0, overflowed = 0, recovered = 0, deduped = 0;
  std::uint64_t spill_channel_full = 0, spill_closed = 0, rejected_422 = 0, rejected_partial_200 = 0;
  std::uint64_t overflow_spool_lost = 0, buffer_expired = 0;
  std::size_t buffered = 0;
};

class Forwarder {
 public:
  // client may be null only with SetLocalOnly(true). Never fails.
  Forwarder(Client* client, std::string data_dir, ForwarderOptions options = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void SetLocalOnly(bool local_only) { local_only_ = local_only; }
  // Failed batches are kept in the ring instead of the spool (before Start).
  void SetOfflineBuffer(std::shared_ptr<buffer::Ring> ring) { offline_ = std::move(ring); }
  // Run after each successful push, with no lock held; empty removes it.
  void SetOnDeliverySuccess(std::function<void()> callback);
  // log_bodies false: arguments, results and unclassed labels are redacted,
  // and negotiated labels ingest has not advertised are withheld.
  void ApplyContentPolicy(bool log_bodies);

  void Start();
  // Once: ends the loops, pushes what it can once, spools the rest.
  void Stop();
  void Enqueue(TovraEvent event);
  // Wakes both lanes and waits up to d for nothing to be pending: the events
  // left and whether the time ran out.
  std::pair<std::size_t, bool> FlushWithin(std::chrono::nanoseconds d);
  std::size_t BufferLen() const;
  LaneStats Stats(bool hot) const;

  // Never waits for a lane's buffer lock.
  HealthSnapshot Health() const;
  // Up to n events still held in the lanes' memory (hot first, each oldest
  // first), copied.
  std::vector<TovraEvent> RecentEvents(std::size_t n) const;
  // Events ever queued on both lanes.
  std::int64_t EnqueuedTotal() const;

 private:
  // Held by pointer, so the lane lock only ever moves a pointer.
  struct Item {
    std::unique_ptr<TovraEvent> event;
    std::uint64_t ticket = 0;  // the spool read it came from; 0: none
  };
  struct Lane;
  // A batch taken out of a lane: events with the spool read each came from.
  struct Batch {
    std::vector<std::unique_ptr<TovraEvent>> events;
    std::vector<std::uint64_t> tickets;
  };
  // A batch taken from a lane's front with its encodings.
  struct Cut {
    Batch b;
    std::vector<std::string> encoded;
    std::vector<char> encodable;
    std::size_t from_spool = 0;  // how many at its front were read back
  };
  std::optional<Cut> CutBatch(Lane& lane, bool prepare);
  void SchedulePrepare(Lane& lane);
  std::optional<Cut> TakePrepared(Lane& lane);
  static std::vector<const TovraEvent*> Views(const std::vector<std::unique_ptr<TovraEvent>>& events);

  TovraEvent Reapply(TovraEvent e) const;
  void ReapplyInPlace(TovraEvent& e) const;
  void EnqueueTo(Lane& lane, Item item);
  // Under the lane's buffer lock; answers the ticket of an event it booked
  // lost (0: none), which the caller settles after releasing that lock.
  std::uint64_t SpillOrCountLocked(Lane& lane, Item item);
  void SpillWorker(Lane& lane, std::stop_token st);
  void FlushLoop(Lane& lane);
  void FlushLane(Lane& lane);
  void ShutdownLane(Lane& lane);
  void Recover(Lane& lane);
  void Settle(Lane& lane, std::span<const std::uint64_t> tickets);
  void AppendOverflow(Lane& lane, std::vector<Item> items);
  void AppendOverflow(Lane& lane, const Batch& b);
  static Batch ToBatch(std::vector<Item> items);
  // Keeps the batch members (and their encodings) marked true, in order.
  static void Keep(Batch& b, std::vector<std::string>& encoded, const std::vector<bool>& keep);
  // A failed batch: into the offline ring when one is installed, else the spool.
  void SaveForLater(Lane& lane, Batch b);
  Batch PrependOffline(Lane& lane, Batch batch);
  // Mirrors the spool's head and trim failures for Health (under file_mu).
  static void NoteSpool(Lane& lane);
  static std::size_t LenApprox(const Lane& lane);
  LaneHealth LaneHealthOf(const Lane& lane) const;
  void NotePush(Lane& lane, const Error* err);
  void NoteDelivery();
  // Waits d unless stopping; false when the wait was cut short.
  bool Wait(std::chrono::nanoseconds d);
  std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds base, int attempt);
  std::chrono::nanoseconds RetryAfterDelay(std::chrono::nanoseconds d);
  std::int64_t Jitter(std::int64_t n);
  bool Stopping() const { return stopping_.load(); }
  std::size_t Pending() const;

  Client* client_;
  std::string data_dir_;
  ForwarderOptions opt_;
  clock::Clock* clock_;
  std::unique_ptr<Lane> hot_;
  std::unique_ptr<Lane> bulk_;
  bool local_only_ = false;
  std::shared_ptr<buffer::Ring> offline_;
  BandCounter bands_;
  mutable std::shared_mutex on_delivery_mu_;
  std::function<void()> on_delivery_;
  bool redact_ = false;
  bool withhold_ = false;

  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::once_flag stop_once_;
  std::mutex jitter_mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  class Helpers;
  // Batches at least this large are encoded on the helpers too.
  static constexpr std::size_t kParallelMin = 128;
  static constexpr int kHelperThreads = 3;
  std::unique_ptr<Helpers> helpers_;
  std::vector<std::jthread> loops_;   // flush loops and the budget loop
  std::vector<std::jthread> spills_;  // spill workers
};

}  // namespace tovra::cloud
