#include "internal/approval/channel/channel.h"

#include <future>

#include <fmt/format.h>

#include "internal/approval/channel/enrollment.h"
#include "internal/approval/channel/request_frame.h"
#include "internal/approval/pipe/frame.h"
#include "internal/hooklog/hooklog.h"
#include "internal/log/log.h"
#include "internal/task/bounded_queue.h"
#include "internal/textfmt/duration.h"

namespace tovra::approval::channel {

// One welcomed connection.
class Helper {
 public:
  Helper(std::shared_ptr<pipe::Conn> c, platform::ApprovalIdentity id, bool deliverable,
         std::optional<pipe::NotifyCaps> caps)
      : conn(std::move(c)), id(std::move(id)), deliverable(deliverable), caps_(std::move(caps)), out_(kOutboundQueue) {}

  // Queues without waiting; false when closing or full.
  bool Send(std::string frame) { return out_.TrySend(std::move(frame)) == task::SendResult::kSent; }
  void Close() {
    std::call_once(close_once_, [this] {
      out_.Close();
      (void)conn->Close();
    });
  }
  // The writer: frames in queue order, each under a 2 s write deadline.
  void Write() {
    while (auto f = out_.Receive(std::stop_token())) {
      conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      if (auto st = conn->Write(*f); !st) {
        hooklog::Throttled("approval: helper {}/{} write failed, closing: {}", id.os_user, id.session_id,
                           st.error().Text());
        Close();
        return;
      }
    }
  }
  std::optional<pipe::NotifyCaps> Caps() {
    std::lock_guard lock(caps_mu_);
    return caps_;
  }
  void SetCaps(std::optional<pipe::NotifyCaps> c) {
    std::lock_guard lock(caps_mu_);
    caps_ = std::move(c);
  }
  bool RoutedTo(const View& v) const {
    return v.req.digest_input.console_user == id.os_user && v.req.os_session == id.session_id;
  }

  const std::shared_ptr<pipe::Conn> conn;
  const platform::ApprovalIdentity id;
  std::atomic<bool> deliverable;

 private:
  std::mutex caps_mu_;
  std::optional<pipe::NotifyCaps> caps_;
  task::BoundedQueue<std::string> out_;
  std::once_flag close_once_;
};

namespace {

Result<std::string> Framed(const Result<std::string>& body) {
  if (!body) return Fail(body.error());
  return pipe::EncodeFrame(*body, pipe::kHelperOutMax);
}

}  // namespace

bool ApprovalVisible(const View& v) { return v.mode == Mode::kRetry || v.waiters > 0; }

std::shared_ptr<Channel> Channel::Start(ChannelOptions o, std::string endpoint) {
  o.platform = o.platform.WithDefaults();
  auto listening = o.platform.listener->ListenApproval(endpoint);
  if (!listening) {
    if (Is(listening.error(), platform::kErrNotSupported)) {
      log::Warn("approval: no approval channel on this platform; holds stay off and every enforcing "
                "require_approval is denied with a cause");
    } else {
      log::Warn("approval: listen {}: {} \u2014 holds stay off", endpoint, listening.error().Text());
    }
    return nullptr;
  }
  std::shared_ptr<Channel> ch(new Channel(std::move(o), endpoint));
  ch->ln_ = listening->listener;
  auto ln = ch->ln_;
  ch->cleanup_ = listening->stop ? listening->stop : std::function<void()>([ln] { (void)ln->Close(); });
  {
    std::lock_guard lock(ch->mu_);
    ch->TaskStarted();
  }
  std::thread([ch] { ch->AcceptLoop(); }).detach();
  log::Info("approval: channel listening on {}", endpoint);
  return ch;
}

Channel::~Channel() = default;

void Channel::TaskStarted() { ++wg_; }

void Channel::TaskDone() {
  std::lock_guard lock(mu_);
  if (--wg_ == 0) wg_cv_.notify_all();
}

void Channel::AcceptLoop() {
  auto self = shared_from_this();
  while (true) {
    auto c = ln_->Accept();
    if (!c) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (Is(c.error(), pipe::kErrClosed) || closed) break;
      hooklog::Throttled("approval: accept: {}", c.error().Text());
      continue;
    }
    std::shared_ptr<pipe::Conn> conn = std::move(*c);
    if (busy_.fetch_add(1) >= kMaxConnections) {
      busy_.fetch_sub(1);
      over_capacity_.fetch_add(1);
      (void)conn->Close();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      TaskStarted();
    }
    std::thread([self, conn] {
      self->Serve(conn);
      self->busy_.fetch_sub(1);
      self->TaskDone();
    }).detach();
  }
  TaskDone();
}

std::optional<platform::ApprovalIdentity> Channel::VerifyPeer(const std::shared_ptr<pipe::Conn>& c) {
  auto answer = std::make_shared<std::promise<Result<platform::ApprovalIdentity>>>();
  auto fut = answer->get_future();
  std::thread([peers = o_.platform.peers, c, answer] { answer->set_value(peers->VerifyApprovalPeer(c)); }).detach();
  if (fut.wait_for(o_.peer_check) != std::future_status::ready) {
    peer_timeouts_.fetch_add(1);
    hooklog::Throttled("approval: helper peer check exceeded {} \u2014 connection closed",
                       textfmt::FormatDuration(o_.peer_check));
    return std::nullopt;
  }
  auto id = fut.get();
  if (!id || id->os_user.empty() || id->session_id.empty()) {
    peer_refused_.fetch_add(1);
    hooklog::Throttled("approval: helper peer refused: {}",
                       id ? std::string("the identity has no user or session") : id.error().Text());
    return std::nullopt;
  }
  if (id->display_name.empty()) id->display_name = id->os_user;
  return *id;
}

void Channel::Serve(std::shared_ptr<pipe::Conn> c) {
  auto id = VerifyPeer(c);
  if (!id) {
    (void)c->Close();
    return;
  }
  auto hello = pipe::Handshake(*c, o_.random, o_.handshake);
  if (!hello) {
    if (pipe::RefusedAtOpening(hello.error())) {
      peer_refused_.fetch_add(1);
      // The broker's counter of rejected peers is shared with the channel.
      const_cast<approval::Counters&>(o_.broker->counters()).peer_rejected.fetch_add(1);
      hooklog::Throttled("approval: helper refused at the opening: {}", hello.error().Text());
    }
    (void)c->Close();
    return;
  }
  auto h = std::make_shared<Helper>(c, *id, hello->notifications_deliverable, hello->notify_caps);
  const Enrollment e = Enroll(*id, hello->presence_key, o_.keys, o_.platform);
  if (auto w = Framed(pipe::Encode(pipe::Welcome{1, e.enrolled, e.deny_only_reason, o_.guidance,
                                                 o_.lock_screen_redaction}))) {
    (void)h->Send(std::move(*w));
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      h->Close();
      return;
    }
    helpers_.insert(h);
  }
  log::Info("approval: helper connected user={} session={} version={} deliverable={} enrolled={}", id->os_user,
            id->session_id, hello->helper_version, hello->notifications_deliverable, e.enrolled);
  for (const View& v : o_.broker->PendingFor(id->os_user, id->session_id)) {
    if (!ApprovalVisible(v)) continue;
    auto f = Framed(pipe::Encode(BuildRequestFrame(false, v, o_.prompts)));
    if (!f) continue;
    if (!h->Send(std::move(*f))) send_dropped_.fetch_add(1);
  }
  std::thread writer([h] { h->Write(); });
  Error ended("end of stream");
  while (true) {
    auto body = pipe::ReadFrame(*c, pipe::kHelperInMax);
    if (!body) {
      ended = body.error();
      break;
    }
    auto in = pipe::DecodeInbound(*body);
    if (!in) {
      Reply(*h, pipe::Encode(pipe::ErrorFrame{"", "malformed frame"}), "main.approvalErrorFrame");
      continue;
    }
    if (in->type == "get") {
      HandleGet(*h, in->id);
    } else if (in->type == "decide") {
      HandleDecide(*h, *in);
    } else if (in->type == "status") {
      h->deliverable.store(in->notifications_deliverable);
      if (in->notify_caps) h->SetCaps(in->notify_caps);
    } else {
      Reply(*h, pipe::Encode(pipe::ErrorFrame{in->id, "unknown frame type"}), "main.approvalErrorFrame");
    }
  }
  log::Info("approval: helper disconnected user={} session={}: {}", id->os_user, id->session_id, ended.Text());
  h->Close();
  writer.join();
  {
    std::lock_guard lock(mu_);
    helpers_.erase(h);
  }
  h->Close();
}

void Channel::Reply(Helper& h, const Result<std::string>& body, std::string_view type_name) {
  auto f = Framed(body);
  if (!f) {
    hooklog::Throttled("approval: reply {} to helper {}/{} not encoded: {}", type_name, h.id.os_user, h.id.session_id,
                       f.error().Text());
    return;
  }
  if (!h.Send(std::move(*f))) send_dropped_.fetch_add(1);
}

void Channel::HandleGet(Helper& h, const std::string& id) {
  auto v = o_.broker->ViewOf(id);
  if (!v || !h.RoutedTo(*v) || !ApprovalVisible(*v)) {
    Reply(h, pipe::Encode(pipe::ErrorFrame{id, "unknown request"}), "main.approvalErrorFrame");
    return;
  }
  if (v->status == "pending") {
    Reply(h, pipe::Encode(BuildRequestFrame(true, *v, o_.prompts)), "main.approvalRequestFrame");
    return;
  }
  Reply(h, pipe::Encode(pipe::Resolved{v->id, v->status, v->reason}), "main.approvalResolved");
}

void Channel::HandleDecide(Helper& h, const pipe::Inbound& in) {
  auto v = o_.broker->ViewOf(in.id);
  if (!v || !h.RoutedTo(*v)) {
    Reply(h, pipe::Encode(pipe::DecideResult{in.id, false, "unknown request"}), "main.approvalDecideResult");
    return;
  }
  std::optional<Proof> proof;
  if (in.proof) proof = Proof{in.proof->alg, in.proof->sig};
  Approver a;
  a.console_user = h.id.os_user;
  a.os_session = h.id.session_id;
  a.display_name = h.id.display_name;
  auto st = o_.broker->Decide(in.id, in.action, o_.guidance ? in.guidance : "", proof, a);
  Reply(h, pipe::Encode(pipe::DecideResult{in.id, bool(st), st ? "" : st.error().Text()}), "main.approvalDecideResult");
}

void Channel::Route(std::string_view console_user, std::string_view os_session, const Result<std::string>& body) {
  auto f = Framed(body);
  if (!f) {
    log::Warn("approval: frame not encodable, not routed: {}", f.error().Text());
    return;
  }
  std::vector<std::shared_ptr<Helper>> targets;
  std::string others;
  {
    std::lock_guard lock(mu_);
    for (const auto& h : helpers_) {
      if (console_user.empty() || (h->id.os_user == console_user && h->id.session_id == os_session)) {
        targets.push_back(h);
      } else {
        if (!others.empty()) others += " ";
        others += h->id.os_user + "/" + h->id.session_id;
      }
    }
    for (const auto& h : targets) {
      if (!h->Send(*f)) {
        send_dropped_.fetch_add(1);
        hooklog::Throttled("approval: frame to helper {}/{} dropped (outbound queue full or helper closing)",
                           h->id.os_user, h->id.session_id);
      }
    }
  }
  if (!console_user.empty() && targets.empty()) {
    hooklog::Throttled("approval: request for {}/{} matched no connected helper (connected: [{}])", console_user,
                       os_session, others);
  }
}

bool Channel::DeliverableHelper(std::string_view console_user, std::string_view os_session) {
  std::lock_guard lock(mu_);
  for (const auto& h : helpers_) {
    if (h->id.os_user == console_user && h->id.session_id == os_session && h->deliverable.load()) return true;
  }
  return false;
}

bool Channel::HasDeliverableHelper(std::string_view os_session) {
  std::lock_guard lock(mu_);
  for (const auto& h : helpers_) {
    if (h->id.session_id == os_session && h->deliverable.load()) return true;
  }
  return false;
}

void Channel::Deliver(const View& v) {
  if (!ApprovalVisible(v)) return;
  Route(v.req.digest_input.console_user, v.req.os_session, pipe::Encode(BuildRequestFrame(false, v, o_.prompts)));
}

void Channel::Cancel(std::string_view request_id) {
  auto v = o_.broker->ViewOf(request_id);
  if (!v) {
    Route("", "", pipe::Encode(pipe::Resolved{std::string(request_id), "cancelled", ""}));
    return;
  }
  if (v->mode == Mode::kHold && v->waiters == 0) return;
  Route(v->req.digest_input.console_user, v->req.os_session, pipe::Encode(pipe::Resolved{v->id, v->status, v->reason}));
}

int Channel::HelperCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(helpers_.size());
}

std::map<std::string, std::int64_t> Channel::NotifyCapsCounters() {
  std::map<std::string, std::int64_t> m;
  std::lock_guard lock(mu_);
  for (const auto& h : helpers_) {
    auto c = h->Caps();
    if (!c) {
      ++m["approvals_notify_caps_unknown"];
      continue;
    }
    ++m["approvals_notify_caps_reported"];
    const std::string& ts = c->time_sensitive;
    if (ts == "available" || ts == "not_entitled" || ts == "not_supported" || ts == "user_disabled") {
      ++m["approvals_notify_ts_" + ts];
    } else {
      ++m["approvals_notify_ts_unknown"];
    }
    if (c->alert_style == "none" || c->alert_style == "alert" || c->alert_style == "banner") {
      ++m["approvals_notify_style_" + c->alert_style];
    }
    if (c->previews == "never" || c->previews == "always" || c->previews == "unlocked") {
      ++m["approvals_notify_previews_" + c->previews];
    }
    if (c->sound) ++m["approvals_notify_sound_on"];
    if (c->breakthrough_budget_exhausted > 0) {
      m["approvals_notify_breakthrough_budget_exhausted"] += c->breakthrough_budget_exhausted;
    }
  }
  return m;
}

std::map<std::string, std::int64_t> Channel::Counters() {
  return {{"approvals_helpers_connected", HelperCount()},
          {"approvals_helper_send_dropped", send_dropped_.load()},
          {"approvals_helper_peer_refused", peer_refused_.load()},
          {"approvals_helper_peer_timeout", peer_timeouts_.load()},
          {"approvals_helper_over_capacity", over_capacity_.load()}};
}

void Channel::Stop(std::chrono::nanoseconds timeout) {
  std::vector<std::shared_ptr<Helper>> copy;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    copy.assign(helpers_.begin(), helpers_.end());
  }
  if (cleanup_) cleanup_();
  for (const auto& h : copy) h->Close();
  std::unique_lock lock(mu_);
  if (!wg_cv_.wait_for(lock, timeout, [this] { return wg_ == 0; })) {
    log::Warn("approval: channel tasks did not finish within {}", textfmt::FormatDuration(timeout));
  }
}

}  // namespace tovra::approval::channel
