#include "internal/hooklistener/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

}  // namespace

Listener::Listener(Intake& intake, clock::Clock& clk) : in_(intake), clk_(clk), saturation_(clk) {}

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
  path_ = ln->path();
  ln_ = std::move(ln);
  in_.ledger.listening.store(true);

  // The handlers: one long-lived task per slot, so a connection never waits
  // for a thread to be created.
  conns_ = std::make_unique<task::BoundedQueue<Accepted>>(kHookSlots);
  wg_.Add(kHookSlots);
  for (int i = 0; i < kHookSlots; ++i) {
    std::thread([this] {
      while (std::optional<Accepted> a = conns_->Receive(std::stop_token())) HandleConn(std::move(a->conn), a->at);
      wg_.Done();
    }).detach();
  }
  wg_.Add(2);
  std::thread([this, ctx = ctx_] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, ctx.stop_token(), [] { return false; });
    (void)CloseEndpoint();
    in_.ledger.listening.store(false);
    wg_.Done();
  }).detach();
  wg_.Add(kAcceptLoops - 1);
  loops_running_.store(kAcceptLoops);
  for (int i = 0; i < kAcceptLoops; ++i) std::thread([this] { AcceptLoop(); }).detach();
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

bool Listener::TryTakeSlot() {
  int held = slots_held_.load();
  while (held < kHookSlots) {
    if (slots_held_.compare_exchange_weak(held, held + 1)) return true;
  }
  return false;
}

bool Listener::TakeSlot(std::stop_token stop) {
  std::unique_lock lock(slot_mu_);
  slot_waiters_.fetch_add(1);
  const bool took = slot_cv_.wait(lock, stop, [&] { return TryTakeSlot(); });
  slot_waiters_.fetch_sub(1);
  return took;
}

void Listener::ReleaseSlot() {
  slots_held_.fetch_sub(1);
  // A waiter registers before it tests for a slot, so either it sees this
  // release or this sees it; taking the lock orders the wake-up after its
  // test. Without waiters (all but saturation) no lock is taken.
  if (slot_waiters_.load() > 0) {
    { std::lock_guard lock(slot_mu_); }
    slot_cv_.notify_all();
  }
}

void Listener::AcceptLoop() {
  std::chrono::nanoseconds backoff{0};
  for (;;) {
    if (!TryTakeSlot()) {
      saturation_.BeginWait(clk_.Now());
      if (!TakeSlot(ctx_.stop_token())) {
        saturation_.Stop();
        LoopEnded();
        return;
      }
      saturation_.EndWait(clk_.Now());
    }
    Result<std::unique_ptr<hookpipe::Conn>> conn = ln_->Accept();
    if (!conn) {
      ReleaseSlot();
      if (Is(conn.error(), hookpipe::kErrClosed)) {
        LoopEnded();
        return;
      }
      accept_failures_.fetch_add(1, std::memory_order_relaxed);
      hooklog::Throttled("hook: accept: {}", conn.error().Text());
      // A failing accept (out of descriptors, say) fails again at once:
      // pause, doubling, so the loop does not spin on it.
      backoff = backoff == std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kAcceptBackoffMin)
                                                           : std::min<std::chrono::nanoseconds>(backoff * 2, kAcceptBackoffMax);
      if (!task::SleepFor(ctx_, backoff)) {
        // The lane ended: the endpoint is closing, the next accept says so.
      }
      continue;
    }
    backoff = std::chrono::nanoseconds::zero();
    const auto accepted_at = std::chrono::steady_clock::now();
    in_.ledger.accepted.fetch_add(1, std::memory_order_relaxed);
    // Never full: every queued connection holds one of the slots.
    if (conns_->TrySend(Accepted{std::shared_ptr<hookpipe::Conn>(std::move(*conn)), accepted_at}) !=
        task::SendResult::kSent) {
      ReleaseSlot();
    }
  }
}

void Listener::LoopEnded() {
  // The handlers end once the last loop can hand them nothing more.
  if (loops_running_.fetch_sub(1) == 1) conns_->Close();
  wg_.Done();
}

void Listener::HandleConn(std::shared_ptr<hookpipe::Conn> conn, std::chrono::steady_clock::time_point accepted_at) {
  // Taken on the connection's own task rather than the accept loop's, so that
  // reading the peer's process chain never delays the next accept; it still
  // happens before any byte of the frame is read.
  const hookpipe::PeerIdentity id = conn->Identity();
  hookadmit::HookPeer peer = hookadmit::SnapshotHookPeer(id.ClientPID(), id.process ? &*id.process : nullptr);
  peer = peer.WithCred(HookPeerCred(in_, *conn));
  const Outcome o = ServeHookFrame(in_, conn, peer);
  BookHookFrame(in_, o);
  if (in_.observe_handled) in_.observe_handled(std::chrono::steady_clock::now() - accepted_at);
  if (!o.keep) (void)conn->Close();
  conn.reset();
  ReleaseSlot();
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
