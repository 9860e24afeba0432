#include "internal/forwardproxy/tunnel_tracker.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/forwardproxy/ua_tool.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"

namespace tovra::forwardproxy {

namespace {

constexpr std::chrono::seconds kLearningPeriod{10};
constexpr std::chrono::minutes kNewSessionGap{5};

std::string IDOf(const IdentityPtr& id) { return id ? id->agent_id : std::string(); }

}  // namespace

std::string TrackerKey(std::string_view client_addr, std::string_view user_agent, std::string_view provider,
                       std::int64_t pid) {
  const std::size_t colon = client_addr.rfind(':');
  std::string key(colon == std::string_view::npos ? client_addr : client_addr.substr(0, colon));
  key += ':';
  key += ParseToolFromUA(user_agent).value_or("_unknown");
  if (!provider.empty()) key += fmt::format(":{}", provider);
  if (pid > 0) key += fmt::format(":{}", pid);
  return key;
}

bool IsModelDivergence(std::string_view parent_model, std::string_view model) {
  return !parent_model.empty() && !model.empty() && parent_model != model;
}

TunnelTracker::TunnelTracker(std::int64_t burst_window_ms, clock::Clock& clk, bool start_cleanup)
    : clock_(clk), burst_window_(std::chrono::milliseconds(burst_window_ms <= 0 ? 2000 : burst_window_ms)) {
  if (start_cleanup) cleanup_ = std::jthread([this](std::stop_token st) { CleanupLoop(st); });
}

TunnelTracker::~TunnelTracker() { Stop(); }

void TunnelTracker::Stop() {
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    wake_.notify_all();
    cleanup_.join();
  }
}

void TunnelTracker::CleanupLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wake_mu_);
      if (wake_.wait_for(lock, stop, kCleanupEvery, [] { return false; })) break;
    }
    if (stop.stop_requested()) break;
    Cleanup();
  }
}

void TunnelTracker::Cleanup() {
  const auto now = clock_.Now().mono;
  std::lock_guard lock(mu_);
  state_.EraseIf([&](const std::string&, const State& st) {
    return st.active_tunnels == 0 && now - st.last_seen > kIdleExpiry;
  });
}

std::size_t TunnelTracker::Keys() {
  std::lock_guard lock(mu_);
  return state_.size();
}

TunnelTracker::Resolution TunnelTracker::ResolveNewAgent(std::string_view key, State& st, IdentityResolver* resolver,
                                                         std::string_view user_agent, bool has_parent_trace,
                                                         std::chrono::nanoseconds since) {
  Resolution r;
  r.parent_agent_id = IDOf(st.parent_id);
  r.is_new = true;
  ++st.child_count;
  IdentityPtr child = resolver ? resolver->ResolveChild(st.parent_id, st.child_count) : nullptr;
  if (child) {
    if (has_parent_trace) {
      log::Info("tunnel: detected child from {} \u2192 {} (parent={}, gap={}, active={})", key, child->agent_name,
                r.parent_agent_id, textfmt::FormatDuration(since), st.active_tunnels);
    } else {
      child->source = std::string(kSourceInferredChild);
      log::Info("tunnel: inferred child from {} \u2192 {} (parent={}, gap={}, active={})", key, child->agent_name,
                r.parent_agent_id, textfmt::FormatDuration(since), st.active_tunnels);
    }
  } else if (resolver) {
    child = resolver->ResolveFromHeaders(user_agent, "", fmt::format("{}:fallback:{}", key, resolver->NextSuffix()));
  }
  r.identity = child;
  return r;
}

TunnelTracker::Resolution TunnelTracker::Resolve(std::string_view key_in, IdentityPtr given, IdentityResolver* resolver,
                                                 std::string_view user_agent, bool has_parent_trace) {
  const std::string key(key_in);
  const auto now = clock_.Now().mono;
  std::lock_guard lock(mu_);
  State* st = state_.Get(key);
  if (st == nullptr) {
    State fresh;
    fresh.parent_id = fresh.current_id = given;
    fresh.first_connect = fresh.last_seen = fresh.last_connect = now;
    fresh.peak_tunnels = 1;
    fresh.active_tunnels = 1;
    state_.Put(key, std::move(fresh));
    return {given, "", false};
  }
  st->last_seen = now;
  const auto since = now - st->last_connect;

  if (st->active_tunnels == 0 && st->session_end && now - *st->session_end > burst_window_) {
    const auto gap = now - *st->session_end;
    if (gap > kNewSessionGap) {
      ++st->peer_count;
      IdentityPtr id =
          resolver ? resolver->ResolveFromHeaders(user_agent, "", fmt::format("{}:session:{}", key, st->peer_count))
                   : nullptr;
      if (id) {
        log::Info("tunnel: new session from {} \u2192 {} (session #{}, gap={} since last session ended)", key,
                  id->agent_name, st->peer_count + 1, textfmt::FormatDuration(gap));
      }
      if (resolver) resolver->RotateIdentity(key, id);
      st->parent_id = st->current_id = id;
      st->first_connect = now;
      st->peak_tunnels = 1;
      st->baseline_set = false;
      st->baseline = 0;
      st->child_count = 0;
      st->pending_children.clear();
      st->split_tunnels.clear();
      st->session_end.reset();
      st->active_tunnels = 1;
      st->last_connect = now;
      return {id, "", true};
    }
    ++st->active_tunnels;
    st->last_connect = now;
    st->session_end.reset();
    log::Info("tunnel: session rehydrated for {} (gap={})", key, textfmt::FormatDuration(gap));
    return {st->current_id, "", false};
  }

  if (since > burst_window_ && st->active_tunnels > 0) {
    Resolution r = ResolveNewAgent(key, *st, resolver, user_agent, has_parent_trace, since);
    st->current_id = r.identity;
    ++st->active_tunnels;
    st->last_connect = now;
    return r;
  }

  if (!st->baseline_set) {
    if (now - st->first_connect <= kLearningPeriod) {
      ++st->active_tunnels;
      st->peak_tunnels = std::max(st->peak_tunnels, st->active_tunnels);
      st->last_connect = now;
      return {st->current_id, "", false};
    }
    st->baseline = st->peak_tunnels;
    st->baseline_set = true;
    log::Debug("tunnel: baseline set for {}: {} concurrent tunnels", key, st->baseline);
  }

  if (st->active_tunnels >= st->baseline + 2) {
    const std::string parent = IDOf(st->parent_id);
    ++st->child_count;
    IdentityPtr child = resolver ? resolver->ResolveChild(st->parent_id, st->child_count) : nullptr;
    if (!child && resolver) {
      child = resolver->ResolveFromHeaders(user_agent, "", fmt::format("{}:spike:{}", key, st->child_count));
    }
    if (child) {
      st->pending_children.push_back({child, false});
      log::Info("tunnel: detected sub-agent from {} \u2192 {} (parent={}, active={}, baseline={})", key,
                child->agent_name, parent, st->active_tunnels, st->baseline);
    }
    st->current_id = child;
    ++st->active_tunnels;
    st->last_connect = now;
    return {child, parent, true};
  }

  ++st->active_tunnels;
  st->peak_tunnels = std::max(st->peak_tunnels, st->active_tunnels);
  st->last_connect = now;
  return {st->current_id, "", false};
}

IdentityPtr TunnelTracker::ParentIdentity(std::string_view key) {
  std::lock_guard lock(mu_);
  State* st = state_.Get(std::string(key));
  return st ? st->parent_id : nullptr;
}

void TunnelTracker::Release(std::string_view key) {
  const auto now = clock_.Now().mono;
  std::lock_guard lock(mu_);
  State* st = state_.Get(std::string(key));
  if (st == nullptr) return;
  st->last_seen = now;
  if (--st->active_tunnels <= 0) {
    st->active_tunnels = 0;
    st->session_end = now;
  }
}

void TunnelTracker::ConfirmModel(std::string_view key, std::string_view agent_id, std::string_view model) {
  std::lock_guard lock(mu_);
  State* st = state_.Get(std::string(key));
  if (st == nullptr) return;
  if (st->parent_model.empty()) {
    st->parent_model = std::string(model);
    return;
  }
  for (PendingChild& pc : st->pending_children) {
    if (!pc.confirmed && pc.identity && pc.identity->agent_id == agent_id && IsModelDivergence(st->parent_model, model)) {
      pc.confirmed = true;
      log::Info("tunnel: confirmed sub-agent {} (model={} diverges from parent model={})", pc.identity->agent_name,
                model, st->parent_model);
    }
  }
}

TunnelTracker::Split TunnelTracker::DetectModelSplit(std::string_view key, std::string_view tunnel_id,
                                                     std::string_view model) {
  std::lock_guard lock(mu_);
  State* st = state_.Get(std::string(key));
  if (st == nullptr) return {};
  if (st->parent_model.empty()) {
    st->parent_model = std::string(model);
    return {};
  }
  if (st->split_tunnels.contains(tunnel_id)) return {};
  if (!IsModelDivergence(st->parent_model, model)) return {};
  st->split_tunnels.emplace(tunnel_id);
  return {true, st->parent_id, st->parent_model};
}

std::int64_t TunnelTracker::NextChildNumber(std::string_view key) {
  std::lock_guard lock(mu_);
  State* st = state_.Get(std::string(key));
  if (st == nullptr) return 0;
  return ++st->child_count;
}

std::optional<TunnelTracker::Counts> TunnelTracker::CountsOf(std::string_view key) {
  std::lock_guard lock(mu_);
  State* st = state_.Get(std::string(key));
  if (st == nullptr) return std::nullopt;
  return Counts{st->active_tunnels, st->peak_tunnels, st->baseline, st->baseline_set};
}

}  // namespace tovra::forwardproxy
