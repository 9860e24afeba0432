// The hook coverage matcher: pairs the tool calls the forward proxy sees in
// model responses ("the wire") with the hook frames the hook listener
// admits, session by session. A wire call the platform's hook should have
// judged and that no frame answered within 10 s is uncovered; three of them
// inside five minutes open a gap in the session, and the next crediting
// frame closes it. Openings and closings wait in an outbox for the entry
// points (coverage.h), which log them and write their audit rows.
//
// One mutex serialises the whole matcher; every method whose name ends in
// Locked requires the caller to hold mu(). Every store is bounded and
// nothing under the lock does input or output.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/clock/clock.h"

namespace tovra::hookcoverage {

using Time = std::chrono::system_clock::time_point;
// Whether the platform's hook is expected to judge a tool.
using JudgesFn = std::function<bool(std::string_view tool)>;

inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::size_t kMaxPendingPerSession = 64;
inline constexpr std::size_t kMaxIndexed = 4096;
inline constexpr std::size_t kMaxOutbox = 256;
inline constexpr std::size_t kNamelessSlots = 16;
inline constexpr std::size_t kMaxGapTools = 8;
inline constexpr std::chrono::seconds kJudgeWindow{10};
inline constexpr std::chrono::seconds kWireIndexTTL{300};
inline constexpr std::chrono::seconds kHookIDTTL{60};
inline constexpr std::chrono::seconds kNamelessSlack{3};
inline constexpr std::chrono::seconds kStreakMinSpan{1};
inline constexpr std::chrono::seconds kStreakMaxSpan{300};
inline constexpr std::chrono::hours kWarnEvery{1};

enum class CovState : std::uint8_t {
  kPending = 0,
  kCovered = 1,
  kUncovered = 2,
  kUnmatched = 3,
  kNotExpected = 4,
  kEvicted = 5,
};

// Counters since start; the last six count wire calls.
struct Tally {
  std::uint64_t gaps = 0;
  std::uint64_t recovered = 0;
  std::uint64_t covered = 0;
  std::uint64_t uncovered = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t late = 0;
  std::uint64_t not_expected = 0;
  std::uint64_t evicted = 0;
  bool operator==(const Tally&) const = default;
};

struct PlatformCounts {
  std::uint64_t sessions_uncovered = 0;
  std::uint64_t calls_uncovered = 0;
  bool operator==(const PlatformCounts&) const = default;
};

// A gap opening (closed false, opened_at zero, at the opening time) or a
// closing (closed true, warn false, the gap's opened_at, at the closing).
struct GapEvent {
  bool closed = false;
  bool warn = false;
  std::string session;
  std::string platform;
  std::int64_t calls = 0;
  std::vector<std::string> tools;
  Time opened_at{};
  Time at{};
};

struct InstalledCheck {
  bool ok = false;
  Time at{};
};

// A bounded ring; its slots are allocated at the first push.
template <class T>
class FIFO {
 public:
  // Stores v; when the ring already holds capacity entries the oldest is
  // removed first and returned.
  std::optional<T> Push(T v, std::size_t capacity) {
    if (buf_.empty()) buf_.resize(capacity);
    std::optional<T> out;
    if (n_ == buf_.size()) out = Pop();
    buf_[(head_ + n_) % buf_.size()] = std::move(v);
    ++n_;
    return out;
  }
  std::optional<T> Pop() {
    if (n_ == 0) return std::nullopt;
    T v = std::move(buf_[head_]);
    buf_[head_] = T{};
    head_ = (head_ + 1) % buf_.size();
    --n_;
    return v;
  }
  const T* Peek() const { return n_ == 0 ? nullptr : &buf_[head_]; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Visits the entries from the oldest.
  template <class F>
  void ForEach(F&& f) {
    for (std::size_t i = 0; i < n_; ++i) f(buf_[(head_ + i) % buf_.size()]);
  }

 private:
  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

class Matcher {
 public:
  // clk null: the system clock.
  explicit Matcher(clock::Clock* clk = nullptr);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The current wall time.
  Time Clock() const;
  std::mutex& mu() const { return mu_; }

  void ObserveWireLocked(const JudgesFn& judges, std::string_view platform, std::string_view session_key,
                         std::string_view id, std::string_view tool, Time seen_at, Time now);
  void ObserveFrameLocked(std::string_view platform, bool platform_covered, std::string_view session_key,
                          std::string_view tool_use_id, bool credits, std::string_view tool, Time now);
  void SweepAllLocked(Time now);
  std::vector<GapEvent> TakeOutboxLocked();

  std::size_t SessionCountLocked() const { return sessions_.size(); }

  // Read and written by the entry points under mu().
  Tally t;
  std::int64_t open_gaps = 0;
  std::map<std::string, PlatformCounts, std::less<>> by_platform;
  std::map<std::string, bool, std::less<>> seen;
  std::map<std::string, InstalledCheck, std::less<>> installed;
  // Gap events lost to a full outbox and gap rows that were not written;
  // the audit writers count without the lock.
  std::atomic<std::uint64_t> rows_unwritten{0};

 private:
  struct Session;
  struct WireCall {
    std::string id;
    std::string tool;
    std::string platform;
    Time seen_at{};
    Time added_at{};
    std::shared_ptr<Session> sess;
    bool judged = false;
    CovState state = CovState::kPending;
  };
  using CallRef = std::shared_ptr<WireCall>;
  struct Nameless {
    std::string tool;
    Time at{};
    bool used = false;
  };
  struct StreakCall {
    Time seen_at{};
    std::string tool;
  };
  struct Gap {
    Time opened_at{};
    std::int64_t calls = 0;
    std::vector<std::string> tools;
    void AddTool(std::string_view tool);
  };
  struct Session {
    std::string key;
    std::string platform;
    std::list<std::shared_ptr<Session>>::iterator elem;
    FIFO<CallRef> pending;
    std::array<Nameless, kNamelessSlots> nameless;
    std::size_t nameless_at = 0;
    Time last_credit{};
    std::array<StreakCall, 3> streak;
    int streak_n = 0;
    std::optional<Gap> gap;
    Time last_warn{};
    bool evicted = false;
  };
  using SessionRef = std::shared_ptr<Session>;
  struct HookID {
    std::string id;
    Time at{};
  };

  void ExpireLocked(Time now);
  SessionRef SessionLocked(std::string_view key, std::string_view platform);
  void EvictSessionLocked();
  void IndexWireLocked(const CallRef& call);
  void IndexHookLocked(std::string_view id, Time now);
  bool MatchNamelessLocked(Session& s, const CallRef& call);
  void MatchLocked(const CallRef& call, Time now);
  void NamelessLocked(Session& s, std::string_view tool, Time now);
  void CreditLocked(Session* s, Time now);
  void QueueLocked(GapEvent ev);
  void JudgeSessionLocked(Session& s, Time now);
  void JudgeLocked(Session& s, WireCall& call, Time now);
  void StreakLocked(Session& s, const WireCall& call, Time now);
  bool ExpectedLocked(std::string_view platform) const;
  PlatformCounts& PlatformLocked(std::string_view platform);

  clock::Clock* clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionRef> sessions_;
  std::list<SessionRef> lru_;  // most recently used first
  std::unordered_map<std::string, CallRef> wire_;
  FIFO<CallRef> wire_order_;
  std::unordered_map<std::string, Time> hooks_;
  FIFO<HookID> hook_order_;
  std::vector<GapEvent> outbox_;
};

// The absolute value of a duration.
std::chrono::nanoseconds AbsDuration(std::chrono::nanoseconds d);

}  // namespace tovra::hookcoverage
