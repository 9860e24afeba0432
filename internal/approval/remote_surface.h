// The remote approval surface of a container run: an enforcing
// require_approval ask becomes a broker hold on the surface "remote", posted
// to the run API; a poll loop hands the cloud's signed decisions back to the
// broker. The container run mode never activates on this build, so nothing
// selects this surface at run time; the code is the one code base's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/approval/broker.h"
#include "internal/approval/harnesscaps/caps.h"
#include "internal/approval/remotedecision/decision.h"
#include "internal/task/context.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::approval {

struct RemoteRunIDs {
  std::string org_id, workload_id, run_id;
};

struct MaskedField {
  int64_t n = 0;
  std::string kind;
  bool in_action = true;
};
struct MaskedValue {
  int64_t n = 0;
  std::string value;
};
struct MaskedAction {
  std::string action;
  std::vector<MaskedField> fields;
  std::vector<MaskedValue> values;
};
// The six masking kinds over the one-line consequence, markers "«masked:N»".
MaskedAction MaskCanonicalAction(std::string_view action);

struct CanonicalRequest {
  std::string harness, tool, cwd, action;
  std::vector<MaskedField> masked;
  bool masked_in_action = false;
};
struct RemoteHoldPost {
  std::string request_id, challenge, binding_digest, rule_id, rule_name, pack_hash;
  CanonicalRequest canonical_request;
  std::vector<MaskedValue> masked_values;
  std::string expires_at;
};
Result<std::string> EncodeHoldPost(const RemoteHoldPost& p);
Result<std::string> EncodeCanonicalRequest(const CanonicalRequest& c);

// A run API refusal of a hold: the HTTP status and the body's "error".
struct HoldRefused : ErrorDetail {
  HoldRefused(int status, std::string reason) : status(status), reason(std::move(reason)) {}
  int status;
  std::string reason;
};

class RemoteApprovalAPI {
 public:
  virtual ~RemoteApprovalAPI() = default;
  virtual Result<std::vector<std::string>> PollDecisions(const task::Context& ctx, std::string_view run_id,
                                                         int wait_sec) = 0;
  struct Posted {
    std::string hold_id;
    int status = 0;
  };
  // On error the status (0 when no response was read) rides in the error's
  // HoldRefused detail when there is one.
  virtual Result<Posted> PostHold(const task::Context& ctx, std::string_view run_id, const RemoteHoldPost& post) = 0;
};

// What the surface reads of the pack finding behind the held call.
struct RemoteFinding {
  std::string action, rule_id, policy_name, policy_hash;
};
// The identified hook peer and its login session.
struct RemotePeer {
  PeerCred cred;
  std::string session_id, console_user;
};

// The runtime facts the surface needs (the approval runtime supplies them).
class RemoteRuntime {
 public:
  virtual ~RemoteRuntime() = default;
  virtual DigestInput DigestInputFor(std::string_view console_user, const RemoteFinding& f,
                                     const hookwire::Event& e) = 0;
  // approvalConsequence, then normalizeConsequence.
  virtual std::string Consequence(std::string_view tool, std::string_view tool_input) = 0;
  virtual void RememberPre(std::string_view console_user, const RemoteFinding& f, const hookwire::Event& e) = 0;
  virtual std::shared_ptr<const RecheckContext> RecheckContextOf(const hookwire::Event& e, const RemoteFinding& f) = 0;
  virtual std::string HoldMatchClass(const RemoteFinding& f) = 0;
  // hookPackMessage of the tool, the decision word and the finding.
  virtual std::string HookPackMessage(std::string_view tool, std::string_view decision, const RemoteFinding& f) = 0;
};

hookwire::Verdict RemoteDenyVerdict(std::string message);
hookwire::Verdict RemoteUnavailableVerdict(RemoteRuntime& rt, const RemoteFinding& f, const hookwire::Event& e);
// The approval step when the runtime is off but a remote configuration exists.
hookwire::Verdict RemoteBrokerOffStep(RemoteRuntime& rt, const RemoteFinding& f, const hookwire::Event& e,
                                      const hookwire::Verdict& so_far);

// A clock that never goes backwards.
class MonoClock {
 public:
  TimePoint At(TimePoint t);

 private:
  std::mutex mu_;
  TimePoint last_{};
};

// The broker's remote decision verifier over the run's ids.
class RemoteVerifierAdapter : public RemoteDecisionVerifier {
 public:
  RemoteVerifierAdapter(std::shared_ptr<remotedecision::Verifier> v, RemoteRunIDs ids)
      : v_(std::move(v)), ids_(std::move(ids)) {}
  Result<RemoteVerdict> VerifyDecision(std::string_view raw, const RemoteBinding& b, TimePoint now) override;

 private:
  std::shared_ptr<remotedecision::Verifier> v_;
  RemoteRunIDs ids_;
  MonoClock clock_;
};

// The run pack's hold budget in seconds and its decision key (standard base64).
using PackInfo = std::function<std::pair<int64_t, std::string>()>;
// The key source over the pack: 32 bytes of strict base64, else no key.
remotedecision::KeySource PackDecisionKey(PackInfo pack);

// Sleeps d or until ctx ends; true when the full time passed. d <= 0 answers
// whether ctx is live.
bool SleepCtx(const task::Context& ctx, std::chrono::nanoseconds d);
using Sleeper = std::function<bool(const task::Context&, std::chrono::nanoseconds)>;

class RemoteSurface {
 public:
  struct Options {
    RemoteRunIDs ids;
    int64_t budget_sec = 0;
    std::shared_ptr<RemoteApprovalAPI> api;
    PackInfo pack;
    std::function<std::string(std::string_view harness)> versions;
    const harnesscaps::Table* caps = nullptr;  // the embedded table when null
    Sleeper sleep;                             // SleepCtx when empty
  };
  static Result<std::unique_ptr<RemoteSurface>> New(Broker& broker, Options opts);
  ~RemoteSurface();

  // The hold window in seconds, or the refusal text.
  harnesscaps::Budget HoldBudgetSec(std::string_view harness);
  hookwire::Verdict Verdict(RemoteRuntime& rt, bool identified, const RemoteFinding& f, const hookwire::Event& e,
                            const RemotePeer& peer, const hookwire::Verdict& so_far);
  // The decision poll loop; returns when ctx ends.
  void Run(const task::Context& ctx);
  void Handle(std::string_view raw);
  // Waits for the hold posts started so far.
  void WaitPosts();

  int64_t ignored() const { return ignored_; }
  int64_t rejected() const { return rejected_; }
  int64_t decided() const { return decided_; }
  std::chrono::nanoseconds Backoff(int failures) const;

 private:
  RemoteSurface(Broker& b, Options o) : broker_(b), o_(std::move(o)) {}
  void Post(std::string request_id, RemoteHoldPost post);
  int PendingLocked();

  Broker& broker_;
  Options o_;
  harnesscaps::Table caps_;
  std::chrono::nanoseconds backoff_min_{std::chrono::seconds(1)}, backoff_max_{std::chrono::seconds(30)},
      min_spacing_{std::chrono::milliseconds(500)};
  std::mutex mu_;
  std::unordered_map<std::string, std::string> by_hold_;
  std::set<std::string> live_;
  int reserved_ = 0;
  int total_ = 0;
  std::atomic<int64_t> ignored_{0}, rejected_{0}, decided_{0};
  std::mutex posts_mu_;
  std::vector<std::jthread> posts_;
};

}  // namespace tovra::approval
