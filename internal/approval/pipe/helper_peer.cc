#include "internal/approval/pipe/helper_peer.h"

#include <fmt/format.h>

#include "internal/approval/pipe/image_trust.h"
#include "internal/approval/pipe/tokens.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/textfmt/quote.h"

namespace tovra::approval::pipe {

namespace {

Error With(const Sentinel& s, std::string detail) { return WrapAs(Error(s), fmt::format("{}: {}", s.text, detail)); }

class ConnTrack final : public TrackedConn {
 public:
  explicit ConnTrack(std::weak_ptr<Conn> c) : c_(std::move(c)) {}
  Status CloseTracked() override {
    if (auto c = c_.lock()) return c->Close();
    return {};
  }
  bool ClosedTracked() const override {
    auto c = c_.lock();
    return !c || c->Closed();
  }

 private:
  std::weak_ptr<Conn> c_;
};

}  // namespace

Result<std::shared_ptr<const HelperRecord>> VerifyHelperPeer(const Conn& c, Launcher& launcher,
                                                             const PIDSessionOf& session_of) {
  const ClientSnapshot& snap = c.Client();
  if (!snap.Resolved()) return Fail(Error(kErrPeerUnresolved));
  auto rec = launcher.Lookup(snap.pid, snap.creation);
  if (!rec) return Fail(With(kErrPeerNotLaunched, fmt::format("pid={} creation={}", snap.pid, snap.creation)));
  auto imp = ImpersonatedTokenInfo(c);
  if (!imp) return Fail(With(kErrHelperTokens, imp.error().Text()));
  const PIDSessionOf of = session_of ? session_of : PIDSessionOf(hookpipe::DefaultSessionOf);
  auto proc = ProcessTokenInfo(snap.pid, of);
  if (!proc) return Fail(With(kErrHelperTokens, proc.error().Text()));
  const std::uint32_t pid_session = of(snap.pid, snap.uid);
  if (auto st = CheckHelperTokens(rec->user.sid, rec->session, pid_session, *imp, *proc); !st) return Fail(st.error());
  auto running = ProcessImagePath(snap.pid);
  if (!running) return Fail(With(kErrPeerImage, running.error().Text()));
  auto same = RunningImageIs(snap.pid, rec->image);
  if (!same || !*same) {
    return Fail(With(kErrPeerImage, fmt::format("running {}, launched {} ({})", textfmt::QuoteText(*running),
                                                textfmt::QuoteText(rec->image_path),
                                                same ? std::string("<nil>") : same.error().Text())));
  }
  return rec;
}

Result<HelperIdentity> VerifyAndTrack(const std::shared_ptr<Conn>& c, Launcher* launcher, HelperConns* conns,
                                      const PIDSessionOf& session_of) {
  if (launcher == nullptr) return Fail(Error(kErrNoLauncher));
  auto rec = VerifyHelperPeer(*c, *launcher, session_of);
  if (!rec) return Fail(rec.error());
  if (conns != nullptr) conns->Track((*rec)->user.sid, std::make_shared<ConnTrack>(c));
  return (*rec)->Identity();
}

}  // namespace tovra::approval::pipe
