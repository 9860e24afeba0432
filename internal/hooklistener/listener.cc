#include "internal/hooklistener/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <vector>

#include "internal/drops/default.h"
#include "internal/hookadmit/console_uid.h"
#include "internal/hooklistener/reject.h"
#include "internal/hooklog/hooklog.h"
#include "pkg/hookwire/address.h"

namespace tovra::hooklistener {
namespace {

// Creates dir and its missing ancestors, each new one with mode 0755 whatever
// the process's umask.
Status MkdirAll0755(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, fmt::format("mkdir {}", dir)));
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status st2 = MkdirAll0755(dir.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, fmt::format("mkdir {}", dir)));
  }
  (void)::chmod(dir.c_str(), 0755);
  return {};
}

std::string ParentDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Refuses a slot's frame once its connection was evicted.
class SlotGate final : public hookwire::HeaderGate {
 public:
  SlotGate(SlotTable& table, int slot) : table_(table), slot_(slot) {}
  Status HeaderArrived() override {
    if (table_.PastHeader(slot_)) return {};
    return Fail("evicted: every hook slot was held and a newer client took this one");
  }

 private:
  SlotTable& table_;
  int slot_;
};

}  // namespace

Listener::Listener(Intake& intake, clock::Clock& clk) : Listener(intake, ListenerOptions{}, clk) {}

Listener::Listener(Intake& intake, ListenerOptions options, clock::Clock& clk)
    : in_(intake), clk_(clk), table_(kHookSlots, options.slots_per_uid), saturation_(clk) {}

Listener::~Listener() { Stop(); }

std::string Listener::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

bool Listener::Start(const task::Context& lane) { return Start(lane, hookpipe::HookAddress()); }

bool Listener::Start(const task::Context& lane, std::string address) {
  std::unique_lock lock(mu_);
  if (started_) return false;
  started_ = true;
  ctx_ = task::WithCancel(lane);
  address_ = address;

  std::unique_ptr<hookpipe::Listener> ln;
  if (hookwire::IsPipeAddress(address)) {
    hookpipe::ListenOptions opts;
    opts.on_spare_failure = [] { drops::Record(DropReasons().pipe_spare_instance_failed, ""); };
    auto l = hookpipe::Listener::Listen(address, std::move(opts));
    if (!l) {
      hooklog::Printf("hook: listen {}: {}", address, l.error().Text());
      return false;
    }
    ln = std::move(*l);
  } else {
    const std::string dir = ParentDir(address);
    if (Status st = MkdirAll0755(dir); !st) {
      hooklog::Printf("hook: listen {}: {}", address, Wrap(st.error(), fmt::format("mkdir {}", dir)).Text());
      return false;
    }
    // Only a socket nobody answers may be replaced; anything else at the
    // path is somebody's file.
    struct stat st {};
    if (::lstat(address.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      hooklog::Printf("hook: listen {}: refusing to replace {}: it is not a socket", address, address);
      return false;
    }
    auto l = hookpipe::Listener::Listen(address);
    if (!l) {
      hooklog::Printf("hook: listen {}: {}", address, l.error().Text());
      return false;
    }
    ln = std::move(*l);
    (void)hookadmit::ConsoleUID();  // the mode does not depend on it on this build
    if (::chmod(address.c_str(), 0666) != 0) {
      hooklog::Printf("hook: chmod {}: {}", address, Error::FromErrno(errno, "chmod").Text());
    }
    if (::lstat(address.c_str(), &st) == 0) own_socket_ = std::make_pair(st.st_dev, st.st_ino);
  }
  // One acceptor per slot, made here so that a shortage of descriptors fails
  // the start instead of leaving slots without a way to accept.
  std::vector<std::unique_ptr<hookpipe::Acceptor>> acceptors;
  acceptors.reserve(kHookSlots);
  for (int i = 0; i < kHookSlots; ++i) {
    auto a = ln->NewAcceptor();
    if (!a) {
      hooklog::Printf("hook: listen {}: {}", address, a.error().Text());
      acceptors.clear();
      ln_ = std::move(ln);
      (void)CloseEndpoint();
      ln_.reset();
      return false;
    }
    acceptors.push_back(std::move(*a));
  }
  path_ = ln->path();
  ln_ = std::move(ln);
  in_.ledger.listening.store(true);

  // The handlers: one long-lived task per slot, so a connection never waits
  // for a thread to be created nor for another thread to hand it over.
  wg_.Add(kHookSlots + 2);
  for (int i = 0; i < kHookSlots; ++i) {
    std::thread([this, i, a = std::move(acceptors[static_cast<std::size_t>(i)])]() mutable {
      SlotLoop(i, std::move(a));
    }).detach();
  }
  std::thread([this] { EvictLoop(); }).detach();
  std::thread([this, ctx = ctx_] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, ctx.stop_token(), [] { return false; });
    (void)CloseEndpoint();
    in_.ledger.listening.store(false);
    {
      // Every slot is held: the lane's end clears the run, as it would for
      // an accept loop waiting for a slot.
      std::lock_guard sat(sat_mu_);
      sat_stopped_ = true;
      if (sat_waiting_) saturation_.Stop();
      sat_waiting_ = false;
    }
    full_cv_.notify_all();
    wg_.Done();
  }).detach();
  lock.unlock();
  hooklog::Printf("hook: listening on {}", address);
  return true;
}

Status Listener::CloseEndpoint() {
  Status st = ln_->Close();
  if (own_socket_) {
    struct stat st2 {};
    if (::lstat(address_.c_str(), &st2) == 0 && S_ISSOCK(st2.st_mode) && st2.st_dev == own_socket_->first &&
        st2.st_ino == own_socket_->second) {
      if (::unlink(address_.c_str()) != 0) return Fail(Error::FromErrno(errno, fmt::format("remove {}", address_)));
    }
  }
  return st;
}

void Listener::Stop() {
  task::Context ctx;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    ctx = ctx_;
  }
  ctx.Cancel();
  Wait();
}

void Listener::Wait() { wg_.Wait(); }

std::chrono::nanoseconds Listener::NextBackoff() {
  std::int64_t cur = backoff_ns_.load(std::memory_order_relaxed);
  std::int64_t next;
  do {
    next = cur == 0 ? std::chrono::nanoseconds(kAcceptBackoffMin).count()
                    : std::min<std::int64_t>(cur * 2, std::chrono::nanoseconds(kAcceptBackoffMax).count());
  } while (!backoff_ns_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return std::chrono::nanoseconds(next);
}

void Listener::SyncSaturation() {
  std::lock_guard lock(sat_mu_);
  if (sat_stopped_) return;
  const bool full = busy_.load() >= kHookSlots;
  if (full != full_) {
    full_ = full;
    full_cv_.notify_all();
  }
  if (full && !sat_waiting_) {
    saturation_.BeginWait(clk_.Now());
    sat_waiting_ = true;
  } else if (!full && sat_waiting_) {
    saturation_.EndWait(clk_.Now());
    sat_waiting_ = false;
  }
}

void Listener::EvictLoop() {
  // Clients queue in the backlog in arrival order, so while a crowd of idle
  // connections waits there, a real call is behind all of them: one eviction
  // per knock would hand the slots to the crowd one at a time. While the
  // knocking goes on, each round therefore evicts twice as many as the last,
  // up to kMaxEvictBatch; a round with nobody knocking starts over at one.
  int batch = 1;
  std::unique_lock lock(sat_mu_);
  for (;;) {
    if (!full_) {
      const bool refilled =
          full_cv_.wait_for(lock, kEvictPoll, [this] { return sat_stopped_ || full_; });
      if (!refilled) batch = 1;
      full_cv_.wait(lock, [this] { return sat_stopped_ || full_; });
    }
    if (sat_stopped_) break;
    lock.unlock();
    // Every slot is held, so no acceptor waits: a client that knocks now
    // would wait in the backlog for a slot's read deadline.
    const bool knocked = ln_->WaitPending(kEvictPoll);
    lock.lock();
    if (sat_stopped_) break;
    if (!knocked) batch = 1;
    if (!knocked || !full_) continue;
    lock.unlock();
    int evicted = 0;
    std::optional<SlotTable::Evicted> first;
    for (; evicted < batch; ++evicted) {
      std::optional<SlotTable::Evicted> v = table_.EvictOldest();
      if (!v) break;
      if (!first) first = v;
      drops::Record(DropReasons().slot_evicted, kHookActionType);
    }
    if (evicted > 0) {
      evicted_.fetch_add(static_cast<std::uint64_t>(evicted), std::memory_order_relaxed);
      hooklog::Throttled(
          "hook: all {} slots held: closed the {} oldest connections still waiting for their frame header (the "
          "first of uid {}) so that waiting clients can take their slots",
          kHookSlots, evicted, first->key);
    }
    batch = std::min(batch * 2, kMaxEvictBatch);
    lock.lock();
    // Nothing changes for the waiting clients until a slot frees up: a
    // victim's, or any other's when no slot could be evicted.
    full_cv_.wait_for(lock, kEvictPoll, [this] { return sat_stopped_ || !full_; });
  }
  lock.unlock();
  wg_.Done();
}

void Listener::SlotLoop(int slot, std::unique_ptr<hookpipe::Acceptor> acceptor) {
  SlotGate gate(table_, slot);
  for (;;) {
    Result<std::unique_ptr<hookpipe::Conn>> conn = acceptor->Accept();
    if (!conn) {
      if (Is(conn.error(), hookpipe::kErrClosed)) break;
      accept_failures_.fetch_add(1, std::memory_order_relaxed);
      hooklog::Throttled("hook: accept: {}", conn.error().Text());
      // A failing accept (out of descriptors, say) fails again at once:
      // pause, doubling, so the slots do not spin on it.
      if (!task::SleepFor(ctx_, NextBackoff())) {
        // The lane ended: the endpoint is closing, the next accept says so.
      }
      continue;
    }
    if (backoff_ns_.load(std::memory_order_relaxed) != 0) backoff_ns_.store(0, std::memory_order_relaxed);
    std::shared_ptr<hookpipe::Conn> c(std::move(*conn));
    const std::int64_t key = SlotTable::KeyOf(c->identity());
    if (!table_.TryHold(key)) {
      // Closed, recorded and logged before it is counted: whoever reads the
      // count finds all of that done.
      (void)c->Close();
      drops::Record(DropReasons().slot_uid_over_cap, kHookActionType);
      hooklog::Throttled("hook: closing connection from uid {} at accept: it holds {} hook slots already", key,
                         table_.Held(key));
      uid_over_cap_.fetch_add(1, std::memory_order_release);
      continue;
    }
    const auto accepted_at = std::chrono::steady_clock::now();
    in_.ledger.accepted.fetch_add(1, std::memory_order_relaxed);
    table_.Begin(slot, c.get(), key, accepted_at.time_since_epoch().count());
    if (busy_.fetch_add(1) + 1 == kHookSlots) SyncSaturation();
    HandleConn(slot, std::move(c), accepted_at, &gate);
    table_.Release(key);
    if (busy_.fetch_sub(1) == kHookSlots) SyncSaturation();
  }
  acceptor.reset();
  wg_.Done();
}

void Listener::HandleConn(int slot, std::shared_ptr<hookpipe::Conn> conn,
                          std::chrono::steady_clock::time_point accepted_at, hookwire::HeaderGate* gate) {
  // Taken on the connection's own task rather than the accept loop's, so that
  // reading the peer's process chain never delays the next accept; it still
  // happens before any byte of the frame is read.
  const hookpipe::PeerIdentity id = conn->Identity();
  hookadmit::HookPeer peer = hookadmit::SnapshotHookPeer(id.ClientPID(), id.process ? &*id.process : nullptr);
  peer = peer.WithCred(HookPeerCred(in_, *conn));
  const Outcome o = ServeHookFrame(in_, conn, peer, gate);
  BookHookFrame(in_, o);
  if (in_.observe_handled) in_.observe_handled(std::chrono::steady_clock::now() - accepted_at);
  if (!o.keep) (void)conn->Close();
  // After this the connection may go (or live on with the approval runtime):
  // no eviction may touch it any more.
  table_.End(slot);
}

HookSocketStats Listener::Snapshot() {
  HookSocketStats s;
  const FrameLedger& l = in_.ledger;
  s.listening = l.listening.load();
  s.accepted = l.accepted.load();
  s.no_frame = l.no_frame.load();
  s.rejected = l.rejected.load();
  s.routed = l.routed.load();
  s.unaccounted = l.unaccounted.load();
  s.in_flight = static_cast<std::int64_t>(s.accepted - s.no_frame - s.rejected - s.routed - s.unaccounted);
  if (auto run = saturation_.SinceNow()) {
    s.saturated_seconds = std::chrono::duration_cast<std::chrono::seconds>(run->second.mono - run->first.mono).count();
  }
  return s;
}

}  // namespace tovra::hooklistener
