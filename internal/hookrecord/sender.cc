#include "internal/hookrecord/sender.h"

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/hooklog/hooklog.h"

namespace tovra::hookrecord {
namespace {

constexpr std::string_view kActionType = "MCP_TOOL_CALL";

struct SenderReasons {
  drops::Reason from_drain = drops::Analysis("hook_intent", "session_from_drain");
  drops::Reason unresolved = drops::Analysis("hook_intent", "session_unresolved");
  drops::Reason promoted = drops::Analysis("hook_intent", "session_promoted_since_admission");
  drops::Reason refused_reused = drops::Analysis("hook_intent", "session_from_drain_refused_reused");
  drops::Reason owner_changed = drops::Analysis("hook_intent", "harness_alias_skipped_owner_changed");
};
const SenderReasons& Reasons() {
  static const SenderReasons r;
  return r;
}

constexpr std::string_view kTokenReasons[] = {"admission_token_start_changed", "promotion_refused_token_unknown",
                                              "promotion_refused_token_mismatch"};

bool GoneSenderPromotion(const SettleOptions& o, const std::optional<SettleSession>& now,
                         const hooklistener::HookIntentEnvelope& env) {
  if (!now || !env.sender || now->session.id == env.sender->id) return false;
  if (now->parent_session_id != env.sender->id) return false;
  if (now->session.root_pid == env.anchor_pid) {
    if (now->root_identity != 0 && now->root_identity == env.anchor_ident) return true;
    const std::string_view reason =
        now->root_identity == 0 ? kTokenReasons[1] : kTokenReasons[2];
    if (o.tokens != nullptr) o.tokens->Record(reason);
    hooklog::Throttled(
        "hook: gone sender pid {} is rooted at {}, a child of its session, by a root with token {}, not the sender's "
        "{}; the frame stays on {} ({})",
        env.anchor_pid, now->session.id, now->root_identity, env.anchor_ident, env.sender->id, reason);
  }
  return false;
}

void BindHarnessAlias(const SettleOptions& o, const hooklistener::HookIntentEnvelope& env, bool verified) {
  if (env.evt.session_id.empty() || !o.session_by_pid || !env.sender || !o.declare_harness_session) return;
  std::optional<SettleSession> now = o.session_by_pid(env.anchor_pid);
  if (!now || now->session.id != env.sender->id) return;
  o.declare_harness_session(env.evt.session_id, env.anchor_pid, verified);
}

}  // namespace

void SenderTokens::Record(std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(reason);
  if (it == counts_.end()) it = counts_.emplace(std::string(reason), 0).first;
  ++it->second;
}

std::map<std::string, std::uint64_t> SenderTokens::Snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint64_t> out(counts_.begin(), counts_.end());
  for (std::string_view r : kTokenReasons) out.try_emplace(std::string(r), 0);
  return out;
}

AnchorClass AnchorIdentity(const SettleOptions& o, const hooklistener::HookIntentEnvelope& env) {
  if (env.anchor_ident == 0 || env.anchor_pid <= 0 || !o.identity) return AnchorClass::kUnknown;
  Result<std::uint64_t> id = o.identity(env.anchor_pid);
  if (!id) return Is(id.error(), kErrNoSuchProcess) ? AnchorClass::kGone : AnchorClass::kUnknown;
  return *id == env.anchor_ident ? AnchorClass::kSame : AnchorClass::kReused;
}

std::uint64_t AdmissionAnchorIdent(const AdmissionTokenOptions& o, std::int64_t anchor_pid,
                                   std::int64_t vouched_start_micros) {
  if (anchor_pid <= 0 || !o.identity) return 0;
  Result<std::uint64_t> id = o.identity(anchor_pid);
  const std::uint64_t token = id ? *id : 0;
  if (token == 0 || vouched_start_micros == 0) return token;
  const std::optional<std::int64_t> now = o.anchor_start ? o.anchor_start(anchor_pid) : std::nullopt;
  if (now && *now == vouched_start_micros) return token;
  if (o.tokens != nullptr) o.tokens->Record(kTokenReasons[0]);
  hooklog::Throttled(
      "hook: anchor {}'s start no longer matched the vouched one after its token was read (vouched {}, now {}, "
      "alive={}); the frame carries no token",
      anchor_pid, vouched_start_micros, now.value_or(0), now.has_value());
  return 0;
}

AnchorClass SettleHookSender(const SettleOptions& o, hooklistener::HookIntentEnvelope& env) {
  if (env.anchor_pid <= 0) return AnchorClass::kUnknown;
  std::optional<SettleSession> now;
  if (o.session_by_pid) {
    now = o.session_by_pid(env.anchor_pid);
    if (now && now->session.id.empty()) now.reset();
  }
  const AnchorClass cls = AnchorIdentity(o, env);
  const bool had_sender = env.sender.has_value();
  const SenderReasons& r = Reasons();
  if (cls == AnchorClass::kSame && now) {
    if (!env.sender) {
      drops::Record(r.from_drain, kActionType);
    } else if (env.sender->id != now->session.id) {
      drops::Record(r.promoted, kActionType);
    }
    env.sender = now->session;
  } else if (cls == AnchorClass::kGone && GoneSenderPromotion(o, now, env)) {
    drops::Record(r.promoted, kActionType);
    env.sender = now->session;
  } else if (!env.sender) {
    if (!now) {
      drops::Record(r.unresolved, kActionType);
    } else if (cls == AnchorClass::kReused) {
      drops::Record(r.refused_reused, kActionType);
    } else {
      drops::Record(r.from_drain, kActionType);
      env.sender = now->session;
    }
  }
  if (cls == AnchorClass::kSame) {
    BindHarnessAlias(o, env, true);
  } else if (cls == AnchorClass::kUnknown && had_sender) {
    BindHarnessAlias(o, env, false);
  } else if (cls == AnchorClass::kReused && now && env.sender && env.sender->id != now->session.id) {
    drops::Record(r.owner_changed, kActionType);
  }
  return cls;
}

}  // namespace tovra::hookrecord
