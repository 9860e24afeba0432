// The drop counter: aggregates recorded drops into buckets per layer, reason,
// class and action type, hands each bucket after a hold time to an Emitter,
// and keeps cumulative ledgers for the health record and capture health.
//
// Any thread may record. Recording a bucket key seen before touches only
// atomic counters, so lanes that drop at once never wait for each other or
// for a flush; the first record of a key takes the counter's lock to set up
// its counters. A bucket leaves at the first tick after it was recorded when
// its class is loss, after 60 intervals otherwise, and every bucket leaves at
// a tick that finds more than 1024 held.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/drops/class.h"
#include "internal/drops/emitter.h"
#include "internal/drops/reason.h"

namespace tovra::drops {

// Buckets held beyond this many are all emitted at the next tick.
inline constexpr std::size_t kHoldCap = 1024;
// Non-loss buckets are held this many intervals.
inline constexpr int kHoldIntervals = 60;
// Distinct reason names per layer kept apart in the by-reason ledger; the
// rest count under kOtherReason.
inline constexpr std::size_t kMaxReasonNamesPerLayer = 32;
inline constexpr std::string_view kOtherReason = "_other";
// Layer and name that stand in for the empty parts of an invalid reason.
inline constexpr std::string_view kUnclassifiedName = "unclassified";

struct LayerClass {
  std::string layer;
  Class cls = Class::kUnclassified;
  auto operator<=>(const LayerClass&) const = default;
};

struct ReasonKey {
  std::string layer;
  std::string reason;
  Class cls = Class::kUnclassified;
  auto operator<=>(const ReasonKey&) const = default;
};

struct ReasonCount {
  std::string layer;
  std::string reason;
  Class cls = Class::kUnclassified;
  std::uint64_t count = 0;
  bool operator==(const ReasonCount&) const = default;
};

// Member names are the JSON keys of the health record's "drops" block.
struct Stats {
  std::uint64_t total_recorded = 0;    // every unit recorded
  std::uint64_t total_flushed = 0;     // every unit handed on by a flush or tick
  std::uint64_t pending_buckets = 0;   // buckets held now
  std::uint64_t unclassified = 0;      // units recorded under an invalid reason
  std::uint64_t hold_cap_flushes = 0;  // ticks that found more than 1024 buckets
  bool operator==(const Stats&) const = default;
};

// The sum of the entries whose class is loss.
std::uint64_t LossTotal(const std::map<LayerClass, std::uint64_t>& by_layer_class);

class Counter {
 public:
  // A stopped counter with empty ledgers. emitter may be null (flushed
  // buckets are then discarded, still counted as flushed). An interval of
  // zero or less is taken as one second. clk must outlive the counter.
  Counter(std::shared_ptr<Emitter> emitter, std::chrono::nanoseconds interval,
          clock::Clock& clk = clock::System());
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  // Stops the flush task if it runs (its final flush still emits).
  ~Counter();

  // Starts the flush task, once; does nothing when already started or
  // stopped.
  void Start();
  // Stops the flush task and flushes (the task's final flush, or a flush here
  // when the counter was never started). A second Stop returns once the first
  // has finished. Records after Stop still accumulate; only Flush hands them on.
  void Stop();

  // Counts one drop, or n (nothing at all when n is 0). A record under an
  // invalid reason is counted under layer and name "unclassified" where they
  // are empty, always with class loss.
  void Record(const Reason& reason, std::string_view action_type);
  void RecordN(const Reason& reason, std::string_view action_type, std::uint64_t n);

  // Emits every held bucket regardless of age; returns how many. With none
  // held the emitter is not called.
  std::size_t Flush();
  // One tick of the flush task: emits the buckets due now; returns how many.
  std::size_t Tick();

  drops::Stats Stats() const;
  // Cumulative totals by layer over all classes.
  std::map<std::string, std::uint64_t> DroppedByLayer() const;
  // Cumulative totals by layer and class.
  std::map<LayerClass, std::uint64_t> DroppedByLayerClass() const;
  // Cumulative totals by layer, reason (capped per layer) and class, ordered
  // by layer ascending, count descending, reason ascending, class ascending.
  std::vector<ReasonCount> DroppedByReason() const;

 private:
  struct Key {
    std::string layer;
    std::string reason;
    Class cls;
    std::string action_type;
  };
  struct KeyView {
    std::string_view layer;
    std::string_view reason;
    Class cls;
    std::string_view action_type;
  };
  struct LayerClassView {
    std::string_view layer;
    Class cls;
  };
  struct ReasonKeyView {
    std::string_view layer;
    std::string_view reason;
    Class cls;
  };
  // Orders owned keys and their views alike, so recording looks up without
  // building strings.
  struct ViewLess {
    using is_transparent = void;
    static auto Tie(const Key& k) {
      return std::make_tuple(std::string_view(k.layer), std::string_view(k.reason), k.cls,
                             std::string_view(k.action_type));
    }
    static auto Tie(const KeyView& k) {
      return std::make_tuple(k.layer, k.reason, k.cls, k.action_type);
    }
    static auto Tie(const LayerClass& k) { return std::make_tuple(std::string_view(k.layer), k.cls); }
    static auto Tie(const LayerClassView& k) { return std::make_tuple(k.layer, k.cls); }
    static auto Tie(const ReasonKey& k) {
      return std::make_tuple(std::string_view(k.layer), std::string_view(k.reason), k.cls);
    }
    static auto Tie(const ReasonKeyView& k) { return std::make_tuple(k.layer, k.reason, k.cls); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Tie(a) < Tie(b);
    }
  };
  struct Bucket {
    std::uint64_t count = 0;
    clock::Time first_seen;
  };
  struct Pending {
    Key key;
    Bucket bucket;
  };
  // One bucket key with its own counters, recorded without the lock; the
  // ledgers are the sums of the cells (and of the overflow tallies). Its
  // bucket is held while count is non-zero. The record that raises count
  // from zero opens the bucket: it stores first_seen, then sets open; a
  // collection (under mu_) ends the bucket by clearing open before taking the
  // count, so the next record opens a new one.
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> total{0};  // every unit since start
    std::atomic<std::uint64_t> count{0};  // units of the held bucket
    std::atomic<bool> open{false};
    std::atomic<std::chrono::system_clock::rep> first_wall{0};
    std::atomic<std::chrono::steady_clock::rep> first_mono{0};
    std::size_t hash = 0;
    Key key;
    std::string ledger_name;  // the name in the by-reason ledger, after the cap
  };
  // Keys beyond this many are recorded under mu_ in overflow_, so keys made
  // of outside text (run-time names, tool names as action types) cannot grow
  // the cells without bound.
  static constexpr std::size_t kMaxCells = 2048;
  static constexpr std::size_t kSlots = 2 * kMaxCells;  // a power of two

  static std::size_t Hash(const KeyView& k);
  Cell* FindCell(const KeyView& k, std::size_t hash) const;
  // The first record of a key: under mu_, finds its cell, or makes one and
  // counts the record in it (then null), or counts the record in the
  // overflow tallies when the cells are all taken (then null).
  Cell* RecordSlow(const KeyView& k, std::size_t hash, std::uint64_t n);
  // Caller holds mu_. The name a first record of name under layer counts as
  // in the by-reason ledger.
  std::string_view LedgerName(std::string_view layer, std::string_view name);
  void AddToCell(Cell& cell, std::uint64_t n);
  // Caller holds mu_: ends the cell's bucket and returns it.
  static Pending TakeCell(Cell& cell);
  // Caller holds mu_.
  std::size_t HeldLocked() const;
  std::map<LayerClass, std::uint64_t> ByLayerClassLocked() const;
  void Emit(std::vector<Pending>& pending, std::chrono::system_clock::time_point end);
  void Loop(std::stop_token stop);

  // Guards cells_, the overflow tallies, layer_names_ and the insertion of
  // slots_. Every collection of buckets happens under it, so a bucket is
  // emitted once.
  mutable std::mutex mu_;
  // Open addressing by Hash, linear probing; entries are set once, under
  // mu_, and never removed, so a lookup may stop at the first empty slot.
  std::unique_ptr<std::atomic<Cell*>[]> slots_ = std::make_unique<std::atomic<Cell*>[]>(kSlots);
  std::vector<std::unique_ptr<Cell>> cells_;
  // Records of keys that found no cell.
  std::map<Key, Bucket, ViewLess> overflow_;
  std::map<LayerClass, std::uint64_t, ViewLess> overflow_cumulative_;
  std::map<ReasonKey, std::uint64_t, ViewLess> overflow_by_reason_;
  std::uint64_t overflow_total_ = 0;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> layer_names_;

  const std::shared_ptr<Emitter> emitter_;
  const std::chrono::nanoseconds interval_;
  clock::Clock& clock_;

  std::mutex life_mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::latch stop_done_{1};
  std::jthread loop_;

  std::atomic<std::uint64_t> total_flushed_{0};
  std::atomic<std::uint64_t> hold_cap_flushes_{0};
  std::atomic<std::uint64_t> unclassified_{0};
};

// A new stopped counter (see the constructor), ready for SetDefault.
std::shared_ptr<Counter> New(std::shared_ptr<Emitter> emitter, std::chrono::nanoseconds interval,
                             clock::Clock& clk = clock::System());

}  // namespace tovra::drops
