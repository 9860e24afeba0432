// The hold side of the remote approval surface.
#include "internal/approval/remote_surface.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/crypto/hex.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"

namespace tovra::approval {
namespace {

constexpr int kPendingCap = 3;
constexpr int kRunCap = 20;
constexpr std::size_t kMaxCanonical = 16384;
constexpr std::size_t kMaxFields = 64;
constexpr std::size_t kMaxValue = 4096;
constexpr std::size_t kMaxBody = 65536;

void WriteCanonical(json::Writer& w, const CanonicalRequest& c) {
  w.BeginObject();
  w.StringField("harness", c.harness);
  w.StringField("tool", c.tool);
  w.StringField("cwd", c.cwd);
  w.StringField("action", c.action);
  w.Key("masked");
  w.BeginArray();
  for (const MaskedField& f : c.masked) {
    w.BeginObject();
    w.IntField("n", f.n);
    w.StringField("kind", f.kind);
    w.BoolField("in_action", f.in_action);
    w.EndObject();
  }
  w.EndArray();
  w.BoolField("masked_in_action", c.masked_in_action);
  w.EndObject();
}

}  // namespace

Result<std::string> EncodeCanonicalRequest(const CanonicalRequest& c) {
  json::Writer w;
  WriteCanonical(w, c);
  return w.Finish();
}

Result<std::string> EncodeHoldPost(const RemoteHoldPost& p) {
  json::Writer w;
  w.BeginObject();
  w.StringField("request_id", p.request_id);
  w.StringField("challenge", p.challenge);
  w.StringField("binding_digest", p.binding_digest);
  w.StringField("rule_id", p.rule_id);
  w.StringField("rule_name", p.rule_name);
  w.StringField("pack_hash", p.pack_hash);
  w.Key("canonical_request");
  WriteCanonical(w, p.canonical_request);
  w.Key("masked_values");
  w.BeginArray();
  for (const MaskedValue& v : p.masked_values) {
    w.BeginObject();
    w.IntField("n", v.n);
    w.StringField("value", v.value);
    w.EndObject();
  }
  w.EndArray();
  w.StringField("expires_at", p.expires_at);
  w.EndObject();
  return w.Finish();
}

hookwire::Verdict RemoteDenyVerdict(std::string message) {
  hookwire::Verdict v;
  v.version = 1;
  v.mode = "enforce";
  v.decision = "deny";
  v.reasons = {"policy_pack"};
  v.message = std::move(message);
  return v;
}

hookwire::Verdict RemoteUnavailableVerdict(RemoteRuntime& rt, const RemoteFinding& f, const hookwire::Event& e) {
  return RemoteDenyVerdict(rt.HookPackMessage(e.tool_name, "ask", f) +
                           " Denied: remote approval is unavailable for this run.");
}

hookwire::Verdict RemoteBrokerOffStep(RemoteRuntime& rt, const RemoteFinding& f, const hookwire::Event& e,
                                      const hookwire::Verdict& so_far) {
  if (e.phase != "post" && f.action == "require_approval" && so_far.mode == "enforce" && so_far.decision == "ask") {
    return RemoteUnavailableVerdict(rt, f, e);
  }
  return so_far;
}

Result<std::unique_ptr<RemoteSurface>> RemoteSurface::New(Broker& broker, Options opts) {
  std::unique_ptr<RemoteSurface> s(new RemoteSurface(broker, std::move(opts)));
  if (s->o_.caps != nullptr) {
    s->caps_ = *s->o_.caps;
  } else {
    auto t = harnesscaps::Load();
    if (!t) return Fail(t.error());
    s->caps_ = std::move(*t);
  }
  if (!s->o_.pack) s->o_.pack = [] { return std::pair<int64_t, std::string>{0, ""}; };
  if (!s->o_.versions) s->o_.versions = [](std::string_view) { return std::string(); };
  if (!s->o_.sleep) s->o_.sleep = SleepCtx;
  return s;
}

RemoteSurface::~RemoteSurface() { WaitPosts(); }

void RemoteSurface::WaitPosts() {
  std::vector<std::jthread> posts;
  {
    std::lock_guard lock(posts_mu_);
    posts.swap(posts_);
  }
  for (auto& t : posts)
    if (t.joinable()) t.join();
}

harnesscaps::Budget RemoteSurface::HoldBudgetSec(std::string_view harness) {
  int64_t budget = o_.budget_sec;
  const int64_t pack = o_.pack().first;
  if (pack > 0 && pack < budget) budget = pack;
  return harnesscaps::HoldBudget(caps_, harness, o_.versions(harness), budget);
}

int RemoteSurface::PendingLocked() {
  for (auto it = live_.begin(); it != live_.end();) {
    auto st = broker_.StatusOf(*it);
    if (!st || st->status != "pending") it = live_.erase(it);
    else ++it;
  }
  return static_cast<int>(live_.size()) + reserved_;
}

hookwire::Verdict RemoteSurface::Verdict(RemoteRuntime& rt, bool identified, const RemoteFinding& f,
                                         const hookwire::Event& e, const RemotePeer& peer,
                                         const hookwire::Verdict& so_far) {
  (void)so_far;
  const std::string base = rt.HookPackMessage(e.tool_name, "ask", f);
  auto deny = [&](std::string_view text) { return RemoteDenyVerdict(base + std::string(text)); };
  const harnesscaps::Budget window = HoldBudgetSec(e.platform);
  if (!window.refusal.empty()) return deny(" Denied: " + window.refusal + ".");
  const int64_t wait_ms = std::min<int64_t>(e.hold_budget_ms - 1000, window.seconds * 1000);
  if (!identified || e.tool_use_id.empty() || e.hold_budget_ms <= 0 || wait_ms <= 0) {
    return deny(" Denied: this call cannot be held.");
  }
  {
    std::lock_guard lock(mu_);
    if (PendingLocked() >= kPendingCap || total_ + reserved_ >= kRunCap) {
      return deny(" Denied: approval hold cap reached for this run.");
    }
    ++reserved_;
  }
  auto unreserve = [&] {
    std::lock_guard lock(mu_);
    --reserved_;
  };
  auto refuse = [&](std::string text) {
    unreserve();
    return RemoteDenyVerdict(std::move(text));
  };
  const DigestInput di = rt.DigestInputFor(peer.console_user, f, e);
  MaskedAction masked = MaskCanonicalAction(rt.Consequence(e.tool_name, e.tool_input));
  std::string cwd = e.cwd.empty() ? "." : e.cwd;
  if (cwd.size() > 1 && (cwd.back() == '/' || cwd.back() == '\\')) cwd.pop_back();
  CanonicalRequest canon{e.platform, e.tool_name, cwd, masked.action, masked.fields,
                         std::any_of(masked.fields.begin(), masked.fields.end(), [](const auto& x) { return x.in_action; })};
  auto canon_json = EncodeCanonicalRequest(canon);
  if (!canon_json) return refuse(base + " Denied: canonical request cannot be encoded.");
  if (canon_json->size() > kMaxCanonical) {
    return refuse(fmt::format("{} Denied: canonical request too large ({} bytes, limit 16384).", base,
                              canon_json->size()));
  }
  if (masked.fields.size() > kMaxFields) {
    return refuse(fmt::format("{} Denied: too many masked fields ({}, limit 64).", base, masked.fields.size()));
  }
  for (std::size_t i = 0; i < masked.values.size(); ++i) {
    if (masked.values[i].value.size() > kMaxValue) {
      return refuse(fmt::format("{} Denied: masked value {} too large ({} bytes, limit 4096).", base, i + 1,
                                masked.values[i].value.size()));
    }
  }
  // The body's size with placeholders of the real values' lengths, before anything is issued.
  RemoteHoldPost estimate{"00000000-0000-0000-0000-000000000000", crypto::Base64Encode(std::string(32, '\0')),
                          std::string(64, '0'), f.rule_id, f.policy_name, f.policy_hash, canon, masked.values,
                          FormatTime(TimePoint{})};
  auto body = EncodeHoldPost(estimate);
  if (!body) return refuse(base + " Denied: hold body cannot be encoded.");
  if (body->size() > kMaxBody) {
    return refuse(fmt::format("{} Denied: hold body too large ({} bytes, limit {}).", base, body->size(), kMaxBody));
  }
  IssueRequest req;
  req.mode = Mode::kHold;
  req.digest_input = di;
  req.tool_use_id = e.tool_use_id;
  req.permission_mode = e.permission_mode;
  req.os_session = peer.session_id;
  req.peer = peer.cred;
  req.surface = std::string(kSurfaceRemote);
  req.wait_ms = wait_ms;
  req.match_class = rt.HoldMatchClass(f);
  req.recheck = rt.RecheckContextOf(e, f);
  auto issued = broker_.Issue(req);
  {
    std::lock_guard lock(mu_);
    --reserved_;
    if (issued && !issued->hold_id.empty() && !issued->shared) {
      live_.insert(issued->id);
      ++total_;
    }
  }
  if (!issued || issued->hold_id.empty()) return RemoteDenyVerdict(base + " Denied: the hold could not be issued.");
  if (!issued->shared) {
    Post(issued->id, RemoteHoldPost{issued->id, crypto::Base64Encode(issued->challenge), issued->digest, f.rule_id,
                                    f.policy_name, f.policy_hash, canon, masked.values, FormatTime(issued->expires_at)});
  }
  rt.RememberPre(peer.console_user, f, e);
  hookwire::Verdict v =
      RemoteDenyVerdict(base + " Nothing was executed. Waiting for an approver in the Tovra dashboard.");
  v.hold = hookwire::Hold{issued->hold_id, issued->wait_ms, issued->digest};
  return v;
}

void RemoteSurface::Post(std::string request_id, RemoteHoldPost post) {
  std::lock_guard lock(posts_mu_);
  posts_.emplace_back([this, request_id = std::move(request_id), post = std::move(post)] {
    auto ctx = task::WithTimeout(task::Background(), std::chrono::seconds(10));
    auto posted = o_.api->PostHold(ctx, o_.ids.run_id, post);
    std::optional<Error> err;
    if (posted) {
      if (auto st = broker_.BindRemoteHold(request_id, posted->hold_id); !st) err = st.error();
    } else {
      err = posted.error();
    }
    if (!err) {
      std::lock_guard l(mu_);
      by_hold_[posted->hold_id] = request_id;
      return;
    }
    const HoldRefused* refused = As<HoldRefused>(*err);
    if (refused != nullptr && refused->status == 409 && refused->reason == "no_approval_channel") {
      log::Warn("approval: remote hold refused: the workload has no approval channel \u2014 denied ({})",
                "no_approval_channel");
      if (auto st = broker_.DenyWithReason(request_id, "no_approval_channel"); !st) {
        log::Warn("approval: deny for {}: {}", "no_approval_channel", st.error());
      }
    } else {
      log::Warn("approval: remote hold post failed (status {}: {}) \u2014 cancelled ({})",
                refused != nullptr ? refused->status : (posted ? posted->status : 0), *err, "remote_post_failed");
      broker_.CancelWithReason(request_id, "remote_post_failed");
    }
    std::lock_guard l(mu_);
    live_.erase(request_id);
  });
}

}  // namespace tovra::approval
