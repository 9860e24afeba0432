// Matcher records: an opt-in evidence label. While on, every admitted hook
// frame is stamped with this process's epoch, a per-session generation and a
// per-session sequence number; the judges keep what they saw (the action
// records of the tool call, the command-word reading, the scope gap); and the
// frame's hook-intent row gets one compact JSON text of all of it under the
// label "matcher_records" (at most 32 records and 1024 bytes).
//
//   MatcherRecords mr;
//   mr.SetOn(true);
//   std::shared_ptr<MatcherFrame> f = mr.Arrival(evt);   // at admission
//   f->failure = judgement.failure; ...                  // after the verdict
//   mr.Put(row_labels, phase, f.get());                  // at recording
//
// Safe for concurrent use: the sequence table has one lock, the counters are
// atomic, and a frame is filled by one thread before it is handed on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/axrmap/mapped.h"
#include "pkg/hookwire/event.h"

namespace tovra::matcher {

inline constexpr std::string_view kLabelKey = "matcher_records";
inline constexpr std::size_t kMaxRecords = 32;
inline constexpr std::size_t kMaxLabelBytes = 1024;
inline constexpr std::size_t kMaxSessionKeys = 4096;

// What the hook judges saw of one frame.
struct JudgeCapture {
  std::vector<axrmap::Mapped> mapped;  // the scope judge's MapToolUse result
  bool mapped_set = false;
  bool words_parsed = false;
  std::int64_t words = 0;  // command words with a missing resolved origin
  std::string words_status;
};

// One stamped hook frame; travels with its hook-intent envelope.
struct MatcherFrame {
  std::string epoch;
  std::uint64_t gen = 0;
  std::uint64_t seq = 0;
  std::string key_kind;  // "h", "p" or "u"
  std::optional<JudgeCapture> capture;
  std::string failure;    // why the judges did not judge; empty when they did
  std::string scope_gap;  // the scope judge's gap word
};

struct SessionKey {
  std::string kind;
  std::string id;
  std::int64_t pid = 0;
  auto operator<=>(const SessionKey&) const = default;
};
SessionKey MatcherSessionKey(const hookwire::Event& evt);

// 1-64 bytes of '-', '0'-'9', ':', '_', 'a'-'z'.
bool WordTokenOK(std::string_view s);
// The action-record token syntax, at most 64 bytes.
bool AXRTokenOK(std::string_view s);

class MatcherRecords {
 public:
  void SetOn(bool on) { on_.store(on); }
  bool On() const { return on_.load(); }

  // A new stamped frame, or null while off.
  std::shared_ptr<MatcherFrame> Arrival(const hookwire::Event& evt);
  // The label text of a frame in a hook phase ("pre" when the frame had none).
  std::string Build(const MatcherFrame& f, std::string_view phase);
  // Sets labels["matcher_records"] when frame is not null.
  void Put(std::map<std::string, std::string>& labels, std::string_view phase, const MatcherFrame* frame);
  // The health counters by name.
  std::map<std::string, std::uint64_t> Snapshot() const;

  std::string EpochID();
  // Generation, sequence and whether a key was evicted.
  std::tuple<std::uint64_t, std::uint64_t, bool> Next(const SessionKey& key);

  // For tests: replaces the epoch before the first stamp.
  void SetEpochForTest(std::string epoch);

 private:
  bool AppendRecord(std::string& buf, std::size_t i, const axrmap::Mapped& m);

  std::atomic<bool> on_{false};
  std::once_flag epoch_once_;
  std::string epoch_;

  struct Counter {
    std::uint64_t gen = 0;
    std::uint64_t n = 0;
    std::uint64_t used = 0;
  };
  std::mutex seq_mu_;
  std::map<SessionKey, Counter> by_session_;
  std::uint64_t gens_ = 0;
  std::uint64_t ticks_ = 0;

  struct Tally {
    std::atomic<std::uint64_t> stamped{0}, built{0}, headers{0}, records_capped{0}, oversize{0}, panics{0},
        invalid_tokens{0}, shapes_held{0}, unjudged{0}, uncaptured{0}, seq_evictions{0};
  } tally_;
};

}  // namespace tovra::matcher
