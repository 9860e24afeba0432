#include "internal/controlplane/heartbeat.h"

#include "internal/cloud/client_errors.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::controlplane {
namespace {

constexpr std::chrono::seconds kBase{60};
constexpr std::chrono::seconds kMaxDelay{300};
constexpr std::chrono::seconds kMinDelay{10};
constexpr std::int64_t kJitterSpanNs = 15'000'000'000;

}  // namespace

bool PolicyRefetchNeeded(const std::string& answer_hash, const std::string& held_hash, bool confirmed) {
  if (!confirmed) return true;
  if (answer_hash.empty()) return false;
  return answer_hash != held_hash;
}

HeartbeatService::HeartbeatService(HeartbeatDeps deps)
    : d_(std::move(deps)), clock_(d_.clock != nullptr ? *d_.clock : clock::System()) {
  if (!d_.sleep) d_.sleep = RealSleep();
}

HeartbeatService::~HeartbeatService() { Stop(); }

void HeartbeatService::Start() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void HeartbeatService::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

std::chrono::nanoseconds HeartbeatService::Jitter() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().wall.time_since_epoch()).count();
  const std::int64_t m = ((ns % kJitterSpanNs) + kJitterSpanNs) % kJitterSpanNs;
  return std::chrono::nanoseconds(2 * m - kJitterSpanNs);
}

std::chrono::nanoseconds HeartbeatService::NextDelay(int failures) const {
  std::chrono::nanoseconds base = kBase;
  if (failures > 0) base = std::min<std::chrono::nanoseconds>(kBase * (1 << std::min(failures, 3)), kMaxDelay);
  std::chrono::nanoseconds d = base + Jitter();
  if (d < kMinDelay) d = kMinDelay;
  return d;
}

void HeartbeatService::Loop(std::stop_token stop) {
  if (d_.ready == nullptr || !d_.ready->WaitOrStop(stop)) return;
  int failures = 0;
  if (!d_.sleep(stop, NextDelay(0))) return;
  for (;;) {
    Tick(failures);
    if (!d_.sleep(stop, NextDelay(failures))) return;
  }
}

std::int64_t HeartbeatService::EventsToday() {
  const std::int64_t total = d_.events_enqueued ? d_.events_enqueued() : 0;
  std::lock_guard lock(daily_mu_);
  const auto now = clock_.Now().wall;
  const auto day = std::chrono::floor<std::chrono::days>(now);
  if (daily_day_ < day) {
    daily_day_ = day;
    daily_baseline_ = total;
  }
  if (total < daily_baseline_) daily_baseline_ = 0;
  return std::min<std::int64_t>(total - daily_baseline_, 2147483647);
}

void HeartbeatService::Tick(int& failures) {
  if (d_.on_tick) d_.on_tick();
  cloud::HeartbeatInput in;
  in.agent_version = d_.version;
  in.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().wall - d_.start_time).count();
  in.active_agents = d_.active_agents ? d_.active_agents() : 0;
  tamper::Status posture = d_.posture ? d_.posture() : tamper::Status{};
  posture.update_channel = "mdm";
  in.tamper = std::move(posture);
  if (d_.device_key) in.device_key = d_.device_key();
  in.events_today = static_cast<int>(EventsToday());
  auto sent = d_.client->Heartbeat(in);
  if (!sent) {
    ++failures;
    log::Warn("heartbeat failed (attempt {}): {}", failures, sent.error());
    if (d_.record_failure) d_.record_failure(cloud::StatusCode(sent.error()), sent.error());
    return;
  }
  if (!sent->has_value()) return;  // not registered yet: nothing sent
  failures = 0;
  if (d_.record_success) d_.record_success();
  const cloud::HeartbeatResult& answer = **sent;
  // No tenant pin in this build: the answer is admitted. Its stated pack
  // enforcement goes to the local API first; an unstated flag leaves the
  // last statement standing. Pending commands are not claimed (no runner)
  // and answer domains are not applied.
  if (d_.record_pack_enforcement && answer.pack_enforcement != packflag::kUnstated) {
    d_.record_pack_enforcement(answer.pack_enforcement);
  }
  if (d_.refresh_policy) {
    d_.refresh_policy();
  } else {
    RefreshLegacyPolicies(answer.policy_hash);
  }
}

void HeartbeatService::RefreshLegacyPolicies(const std::string& answer_hash) {
  if (d_.enforcer == nullptr) return;
  const std::string held = d_.enforcer->Hash();
  if (!PolicyRefetchNeeded(answer_hash, held, d_.enforcer->HashConfirmed())) return;
  auto fetched = d_.client->FetchPoliciesWithOrg(held);
  if (!fetched) {
    log::Warn("policy fetch failed: {}", fetched.error());
    return;
  }
  if (!fetched->fetched) {
    log::Warn(
        "policy fetch returned no policies and no error (hash={}) — nothing was adopted, so these rules stay "
        "UNCONFIRMED and the next heartbeat will fetch again; a persistent version of this line is a refetch loop, "
        "not a 304",
        textfmt::QuoteText(answer_hash));
    return;
  }
  const std::string hash = !fetched->etag.empty() ? fetched->etag : answer_hash;
  const std::size_t n = fetched->policies.size();
  if (auto st = d_.enforcer->UpdateFromControlPlane(std::move(fetched->policies), hash); !st) {
    log::Warn("policy update failed: {}", st.error());
    return;
  }
  log::Info("updated cloud policies: {} policies, hash={}", n, hash);
}

}  // namespace tovra::controlplane
