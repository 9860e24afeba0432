// The daemon's end of the hook socket: opens the endpoint every tovra-hook
// process dials, accepts connections with at most 256 handlers at once,
// serves each on a task of its own and books its outcome.
//
//   Listener l(intake);
//   l.Start(lane);        // after the services; false: no hook lane this run
//   ...
//   lane.Cancel();        // the teardown step "hook-lane-drain"
//   l.Wait();             // every handler has released its slot
//
// Each of the 256 slots is a handler task of its own, started with the
// listener, that accepts its connection itself and serves it: a slot is held
// from its accept until its connection's handler ends, and a new client wakes
// one waiting handler directly. A uid other than root holds at most
// slots_per_uid slots (a connection over that is closed at accept, counted
// as "hook_slot"/"uid_over_cap"); while every slot is held, a watcher lets a
// waiting client take the slot of the oldest connection that has not yet sent
// its frame header ("hook_slot"/"evicted_before_header"), closing more per
// round while clients keep knocking. Root's connections and frames past their
// header are never evicted. Start, Stop
// and Wait may be called from any thread; Snapshot and IssueNow from any
// thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/clock/clock.h"
#include "internal/hooklistener/ledger.h"
#include "internal/hooklistener/saturation.h"
#include "internal/hooklistener/serve.h"
#include "internal/hooklistener/slots.h"
#include "internal/hooklistener/wait_group.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/task/context.h"

namespace tovra::hooklistener {

// The first pause after a failed accept, and the longest one; the pause
// doubles while accepts keep failing.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
inline constexpr std::chrono::seconds kAcceptBackoffMax{1};
// Handlers whose accepts may fail at once, woken for the same client; with
// the pause shared between them, the failures of a burst stay bounded.
inline constexpr int kAcceptLoops = 2;

// How often the eviction watcher looks again while every slot is held and no
// client knocks.
inline constexpr std::chrono::milliseconds kEvictPoll{100};
// The most connections one round of eviction closes while clients keep
// knocking (each round doubles the last, from one).
inline constexpr int kMaxEvictBatch = 64;

struct ListenerOptions {
  // Slots one uid other than root may hold at once; below 1: no cap.
  int slots_per_uid = kSlotsPerUid;
};

class Listener {
 public:
  // intake must outlive the listener.
  explicit Listener(Intake& intake, clock::Clock& clk = clock::System());
  Listener(Intake& intake, ListenerOptions options, clock::Clock& clk = clock::System());
  // Stops and waits.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the endpoint (address: TOVRA_HOOK_SOCKET when set and not empty,
  // else the hook pipe) and starts the stop watcher and the accept loop;
  // lane ending stops them. A failure is logged ("hook: listen <address>:
  // <error>") and answered false: nothing listens for the rest of the run.
  // Only the first call does anything.
  bool Start(const task::Context& lane);
  bool Start(const task::Context& lane, std::string address);
  // Ends the listener as the lane's end would, and waits.
  void Stop();
  // Waits until the stop watcher, the accept loop and every connection
  // handler have ended (at once when it never started).
  void Wait();

  // The "hook_socket" health block.
  HookSocketStats Snapshot();
  // The capture-health condition of the lane "agent_hook".
  std::optional<LaneIssue> IssueNow() { return saturation_.IssueNow(); }
  HookSaturation& saturation() { return saturation_; }
  // The socket file listened on; empty before a successful start.
  std::string path() const;
  // Accepts that failed for another reason than the listener's end.
  std::uint64_t accept_failures() const { return accept_failures_.load(); }
  // Connections closed at accept because their uid held its share of the
  // slots (not counted as accepted), and connections evicted before their
  // frame header (accepted, and booked as no frame).
  std::uint64_t uid_over_cap() const { return uid_over_cap_.load(); }
  std::uint64_t evicted() const { return evicted_.load(); }
  const SlotTable& slots() const { return table_; }

 private:
  // One slot's task: accept, serve, again, until the endpoint closes.
  void SlotLoop(int slot, std::unique_ptr<hookpipe::Acceptor> acceptor);
  // The eviction watcher: while every slot is held, a waiting client evicts
  // the oldest connection still without its header.
  void EvictLoop();
  // The pause after a failed accept, doubling while accepts keep failing.
  std::chrono::nanoseconds NextBackoff();
  // Keeps the saturation tracker in step with the number of busy slots; called
  // whenever that number crosses between 255 and 256.
  void SyncSaturation();
  void HandleConn(int slot, std::shared_ptr<hookpipe::Conn> conn, std::chrono::steady_clock::time_point accepted_at,
                  hookwire::HeaderGate* gate);
  Status CloseEndpoint();

  Intake& in_;
  clock::Clock& clk_;
  SlotTable table_;
  HookSaturation saturation_;
  WaitGroup wg_;

  mutable std::mutex mu_;
  bool started_ = false;
  task::Context ctx_;
  std::unique_ptr<hookpipe::Listener> ln_;
  std::string address_;
  std::string path_;
  // The socket file this listener made at a plain path, removed at stop only
  // while it is still that file.
  std::optional<std::pair<dev_t, ino_t>> own_socket_;

  // Slots serving a connection now. Counted without a lock; sat_mu_ is taken
  // only when the count reaches or leaves 256.
  alignas(64) std::atomic<int> busy_{0};
  std::mutex sat_mu_;
  bool sat_waiting_ = false;  // under sat_mu_: the tracker was told all are held
  bool sat_stopped_ = false;  // under sat_mu_: the lane has ended
  bool full_ = false;         // under sat_mu_: every slot is held
  std::condition_variable full_cv_;  // full_ or sat_stopped_ changed
  alignas(64) std::atomic<std::int64_t> backoff_ns_{0};
  std::atomic<std::uint64_t> accept_failures_{0};
  std::atomic<std::uint64_t> uid_over_cap_{0};
  std::atomic<std::uint64_t> evicted_{0};
};

}  // namespace tovra::hooklistener
