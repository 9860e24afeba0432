#include "cmd/tovra-hook/approval_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "pkg/hookwire/address.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hook {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

int g_signal_pipe[2] = {-1, -1};

void OnHoldSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  const int saved = errno;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

std::shared_ptr<HoldInbox> NewHoldInbox() { return std::make_shared<HoldInbox>(2); }

void WatchHoldSignals(std::shared_ptr<HoldInbox> inbox) {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnHoldSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
  std::thread([inbox, fd = g_signal_pipe[0]] {
    unsigned char b = 0;
    while (true) {
      const ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      HoldEvent ev;
      ev.signal = true;
      (void)inbox->TrySend(std::move(ev));
    }
  }).detach();
}

HoldWaitDeps DefaultHoldWaitDeps() {
  return HoldWaitDeps{[] { return std::chrono::steady_clock::now(); }, DialApprovalWait, VerifyApprovalServer};
}

Result<std::unique_ptr<hookpipe::Conn>> DialApprovalWait(std::string_view address, nanoseconds timeout) {
  if (!hookwire::IsPipeAddress(address)) return hookpipe::Dial(address, timeout);
  const std::string path = hookpipe::SocketPath(address);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos || path.size() >= sizeof(sa.sun_path)) {
    return Fail(Wrap(Error::FromErrno(EINVAL, "socket path"), "approval pipe name"));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(Wrap(Error::FromErrno(errno, "socket"), fmt::format("approval pipe dial {}", path)));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    if (rc == 0) {
      // A failure to read the owner leaves it unresolved for the verifier,
      // not fatal here.
      hookpipe::PeerIdentity id = hookpipe::ReadPeerCredential(fd).value_or(hookpipe::PeerIdentity{});
      return std::make_unique<hookpipe::Conn>(fd, std::string(address), true, id);
    }
    ::close(fd);
    if (err != EAGAIN) {
      return Fail(Wrap(Error::FromErrno(err, "connect"), fmt::format("approval pipe dial {}", path)));
    }
    if (std::chrono::steady_clock::now() + milliseconds(2) > until) {
      return Fail(Error::FromCode(std::make_error_code(std::errc::timed_out), "approval pipe dial: deadline exceeded"));
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
}

Status VerifyApprovalServer(const hookpipe::Conn& conn) {
  if (!conn.is_pipe()) return Fail("server identity: unix socket is not the daemon's named pipe");
  const hookpipe::PeerIdentity id = conn.Identity();
  if (!id.resolved) return Fail("server identity: the pipe's owner could not be read");
  if (id.uid == 0) return {};
  return Fail(Errorf("server identity: the pipe is owned by {}, not LocalSystem or Administrators", id.user_sid));
}

HoldWait WaitForApproval(const HoldWaitDeps& deps, std::string_view address, const hookwire::Hold& hold,
                         MonoTime deadline) {
  try {
    if (!hold.Valid()) return HoldFailed("the verdict's hold is missing or malformed");
    const MonoTime now = deps.now();
    const nanoseconds left = deadline - now;
    if (left <= std::chrono::seconds(1)) {
      return HoldFailed(fmt::format("no hold budget left before the absolute deadline ({} remaining)",
                                    textfmt::FormatDuration(left)));
    }
    auto conn = deps.dial(address, std::min<nanoseconds>(left, kApprovalDialTimeout));
    if (!conn) return HoldFailed(fmt::format("dial for approval wait: {}", conn.error()));
    struct Closer {
      hookpipe::Conn* c;
      ~Closer() { (void)c->Close(); }
    } closer{conn->get()};
    if (!deps.verify) return HoldFailed("no server-identity verifier");
    if (auto st = deps.verify(**conn); !st) return HoldFailed(st.error().Text());
    // The connection's deadlines run on the real monotonic clock; the
    // injected clock only decides the budget.
    const auto real_now = std::chrono::steady_clock::now();
    const auto real_deadline = real_now + (deadline - now);
    (*conn)->SetWriteDeadline(std::min(real_deadline, real_now + kApprovalWriteTimeout));
    const std::int64_t budget_ms =
        std::chrono::duration_cast<milliseconds>(left - std::chrono::seconds(1)).count();
    if (auto st = hookwire::WriteApprovalWait(**conn, hookwire::NewApprovalWait(hold.id, hold.digest, budget_ms)); !st) {
      return HoldFailed(fmt::format("write approval_wait: {}", st.error()));
    }
    (*conn)->SetReadDeadline(real_deadline);
    auto res = hookwire::ReadApprovalResult(**conn);
    if (!res) {
      if (IsTimeout(res.error())) return HoldFailed("no approval_result before the deadline");
      return HoldFailed(fmt::format("read approval_result: {}", res.error()));
    }
    if (!res->ValidFor(hold)) {
      return HoldFailed(fmt::format("approval_result does not match the hold (type={} v={} outcome={})",
                                    textfmt::QuoteText(res->type), res->v, textfmt::QuoteText(res->outcome)));
    }
    HoldWait w;
    w.res = std::move(*res);
    w.valid = true;
    return w;
  } catch (const std::exception& e) {
    return HoldFailed(fmt::format("panic during approval wait: {}", e.what()));
  } catch (...) {
    return HoldFailed("panic during approval wait: unknown exception");
  }
}

int RunHold(const HookProcess& proc, std::string_view address, const HoldConfig& config,
            std::shared_ptr<HoldInbox> inbox, const hookwire::Verdict& verdict, const HoldWaitDeps& deps) {
  const HoldEmit platform_deny = PlatformDeny(config.platform, verdict);
  const HoldEmit fallback = OriginalDeny(verdict);
  try {
    if (!hookwire::HoldValid(verdict.hold) || !config.Enabled()) {
      return WriteHoldEmit(*proc.io, platform_deny, fallback);
    }
    const hookwire::Hold hold = *verdict.hold;
    const MonoTime deadline = config.Deadline();
    const MonoTime now = deps.now();
    const nanoseconds left = deadline - now;
    const std::int64_t wait_ms =
        std::min<std::int64_t>(hold.wait_ms, std::chrono::duration_cast<milliseconds>(left - std::chrono::seconds(1)).count());

    std::thread([inbox, deps, address = std::string(address), hold, deadline, wait_ms, verdict, platform_deny] {
      HoldEvent ev;
      try {
        HoldWait w = WaitForApproval(deps, address, hold, deadline);
        if (!w.valid) ev.failure = w.failure;
        ev.answer = HoldResponse(hold, wait_ms, verdict, w);
        if (ev.answer.code == 2) ev.answer = platform_deny;
      } catch (...) {
        ev.answer = platform_deny;
      }
      (void)inbox->TrySend(std::move(ev));
    }).detach();

    const auto timer = std::chrono::steady_clock::now() + (deadline - now) + kHoldTimerSlack;
    std::optional<HoldEvent> ev = inbox->Receive(timer);
    if (!ev) {
      proc.diag->Add("hold_wait_failed: absolute deadline passed");
      return WriteHoldEmit(*proc.io, platform_deny, fallback);
    }
    if (ev->signal) return 2;
    // The wait task's failure, recorded here so that the buffer it goes to is
    // the main task's.
    if (!ev->failure.empty()) proc.diag->Addf("hold_wait_failed: {}", ev->failure);
    return WriteHoldEmit(*proc.io, ev->answer, fallback);
  } catch (...) {
    return WriteHoldEmit(*proc.io, platform_deny, fallback);
  }
}

}  // namespace tovra::hook
