// The tray-helper channel: the daemon's side of the tray-helper pipe. It
// accepts helper connections (at most 16 at once), has each peer verified by
// the platform within 500 ms, runs the opening, decides the helper's
// enrollment, and then carries approval requests to the helpers of the
// request's user and session and their decisions to the broker. Routing and
// replies never wait for a helper: each helper has an outbound queue of 64
// frames that one writer drains; a full queue drops the frame and counts it.
//
// The approval runtime asks it three things through plain methods:
// HasDeliverableHelper, Deliver and Cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/approval/broker.h"
#include "internal/approval/pipe/handshake.h"
#include "internal/approval/pipe/messages.h"
#include "internal/approval/platform/platform.h"
#include "internal/approval/presence/key_store.h"
#include "internal/approval/prompt/runtime.h"

namespace tovra::approval::channel {

inline constexpr int kMaxConnections = 16;
inline constexpr std::size_t kOutboundQueue = 64;

struct ChannelOptions {
  Broker* broker = nullptr;             // required; outlives the channel
  presence::KeyStore* keys = nullptr;   // null: deny-only
  prompt::PromptRuntime* prompts = nullptr;
  bool guidance = false;
  bool lock_screen_redaction = false;
  platform::ApprovalPlatform platform;  // WithDefaults is applied
  std::chrono::milliseconds peer_check{500};
  pipe::HandshakeTimings handshake;
  pipe::Random random;
};

class Helper;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Listens on the endpoint through the platform and starts accepting; null
  // (with the warning logged) when the platform gives no listener: holds then
  // stay off.
  static std::shared_ptr<Channel> Start(ChannelOptions o, std::string endpoint);
  ~Channel();

  // Closes the channel and every helper; waits for its tasks up to timeout.
  void Stop(std::chrono::nanoseconds timeout);

  // Queues an encoded frame (encoded here) to the helpers of the user and
  // session; an empty console user reaches every helper.
  void Route(std::string_view console_user, std::string_view os_session, const Result<std::string>& body);

  // For the runtime.
  // A connected helper of that session has its notifications deliverable.
  bool HasDeliverableHelper(std::string_view os_session);
  bool DeliverableHelper(std::string_view console_user, std::string_view os_session);
  // Offers the request to its user's helpers when they may see it (a retry
  // request, or a hold with a waiting hook).
  void Deliver(const View& v);
  // Tells the request's helpers it is settled (resolved with its status and
  // reason), unless it is a hold nobody waits on.
  void Cancel(std::string_view request_id);

  int HelperCount();
  // "approvals_notify_*" counts over the connected helpers.
  std::map<std::string, std::int64_t> NotifyCapsCounters();
  // The channel's own counters under their published names.
  std::map<std::string, std::int64_t> Counters();

 private:
  friend class Helper;
  explicit Channel(ChannelOptions o, std::string endpoint) : o_(std::move(o)), endpoint_(std::move(endpoint)) {}
  void AcceptLoop();
  void Serve(std::shared_ptr<pipe::Conn> c);
  std::optional<platform::ApprovalIdentity> VerifyPeer(const std::shared_ptr<pipe::Conn>& c);
  void Reply(Helper& h, const Result<std::string>& body, std::string_view type_name);
  void HandleGet(Helper& h, const std::string& id);
  void HandleDecide(Helper& h, const pipe::Inbound& in);
  void TaskStarted();
  void TaskDone();

  ChannelOptions o_;
  std::string endpoint_;
  std::shared_ptr<pipe::Listener> ln_;
  std::function<void()> cleanup_;
  std::atomic<int> busy_{0};
  std::mutex mu_;
  std::set<std::shared_ptr<Helper>> helpers_;
  bool closed_ = false;
  std::condition_variable wg_cv_;
  int wg_ = 0;
  std::atomic<std::int64_t> send_dropped_{0}, peer_refused_{0}, peer_timeouts_{0}, over_capacity_{0};
};

// The request is retry-mode or has a waiting hook.
bool ApprovalVisible(const View& v);

}  // namespace tovra::approval::channel
