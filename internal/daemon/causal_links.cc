#include "internal/daemon/causal_links.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tovra::daemon {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

bool Fresh(TimePoint now, TimePoint at, std::chrono::nanoseconds ttl) { return now - at <= ttl; }

}  // namespace

std::string_view CausalLaneName(CausalLane lane) {
  switch (lane) {
    case CausalLane::kProxy:
      return "proxy";
    case CausalLane::kHook:
      return "hook";
    default:
      return "unknown";
  }
}

std::string CausalSessionKey(std::string_view session_id, std::int64_t pid) {
  if (!session_id.empty()) return std::string(session_id);
  if (pid > 0) return fmt::format("pid:{}", pid);
  return {};
}

std::string ResolveCloudSessionID(const std::function<std::optional<std::string>(std::int64_t)>& session_by_pid,
                                  const std::function<std::string(std::string_view)>& cloud_session_uuid,
                                  std::int64_t pid, std::string_view session_name, std::string_view fallback) {
  if (session_by_pid && pid > 0) {
    if (std::optional<std::string> id = session_by_pid(pid)) return *id;
  }
  if (!session_name.empty() && cloud_session_uuid) return cloud_session_uuid(session_name);
  return std::string(fallback);
}

CausalLinks::CausalLinks(clock::Clock* clock) : clock_(clock != nullptr ? clock : &clock::System()) {}

TimePoint CausalLinks::Now() const {
  return std::chrono::time_point_cast<TimePoint::duration>(clock_->Now().wall);
}

void CausalLinks::CausalSet(std::string_view key, std::string_view event_id) {
  if (key.empty() || key.size() > kMaxCausalKeyBytes || event_id.size() > kMaxCausalEventIDBytes) return;
  std::unique_lock lock(causal_mu_);
  if (!request_ids_) {
    request_ids_.emplace();
    request_ids_->reserve(kRequestPruneAt);
  }
  auto& m = *request_ids_;
  const TimePoint now = Now();
  if (m.size() >= kRequestPruneAt) {
    std::erase_if(m, [&](const auto& kv) { return !Fresh(now, kv.second.at, kRequestLinkTTL); });
  }
  const std::string k(key);
  if (!m.contains(k)) {
    // Fresh links from many sessions at once: the oldest gives way so that
    // the map stays bounded.
    while (m.size() >= kRequestMaxEntries) {
      auto oldest = std::min_element(m.begin(), m.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      m.erase(oldest);
    }
  }
  m[k] = Entry{std::string(event_id), now, CausalLane::kNone};
}

std::string CausalLinks::CausalGet(std::string_view key) const {
  if (key.empty() || key.size() > kMaxCausalKeyBytes) return {};
  const TimePoint now = Now();
  std::shared_lock lock(causal_mu_);
  if (!request_ids_) return {};
  auto it = request_ids_->find(std::string(key));
  if (it == request_ids_->end() || !Fresh(now, it->second.at, kRequestLinkTTL)) return {};
  return it->second.event_id;
}

bool CausalLinks::ToolCausalMakeRoom(std::int64_t pid, TimePoint now, bool evict) {
  auto& m = *tool_by_pid_;
  if (m.contains(pid)) return true;
  if (m.size() < kToolMaxEntries) return true;
  std::erase_if(m, [&](const auto& kv) { return !Fresh(now, kv.second.at, kToolLinkTTL); });
  if (m.size() < kToolMaxEntries) return true;
  if (!evict) return false;
  while (m.size() >= kToolMaxEntries) {
    auto victim = m.end();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it->second.lane == CausalLane::kHook && (victim == m.end() || it->second.at < victim->second.at)) {
        victim = it;
      }
    }
    if (victim == m.end()) {
      victim = std::min_element(m.begin(), m.end(),
                                [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    }
    m.erase(victim);
  }
  return true;
}

void CausalLinks::ToolCausalSet(std::int64_t pid, std::string_view event_id) {
  if (pid <= 0 || event_id.empty() || event_id.size() > kMaxCausalEventIDBytes) return;
  std::unique_lock lock(tool_mu_);
  if (!tool_by_pid_) {
    tool_by_pid_.emplace();
    tool_by_pid_->reserve(64);
  }
  const TimePoint now = Now();
  ToolCausalMakeRoom(pid, now, true);
  (*tool_by_pid_)[pid] = Entry{std::string(event_id), now, CausalLane::kProxy};
}

CausalLinks::SetIfAbsentResult CausalLinks::ToolCausalSetIfAbsent(std::int64_t pid, std::string_view event_id) {
  if (pid <= 0 || event_id.empty() || event_id.size() > kMaxCausalEventIDBytes) return {};
  std::unique_lock lock(tool_mu_);
  if (!tool_by_pid_) {
    tool_by_pid_.emplace();
    tool_by_pid_->reserve(64);
  }
  const TimePoint now = Now();
  auto& m = *tool_by_pid_;
  if (auto it = m.find(pid);
      it != m.end() && Fresh(now, it->second.at, kToolLinkTTL) && it->second.lane != CausalLane::kHook) {
    return {false, it->second.lane, false};
  }
  if (!ToolCausalMakeRoom(pid, now, false)) return {false, CausalLane::kNone, true};
  m[pid] = Entry{std::string(event_id), now, CausalLane::kHook};
  return {true, CausalLane::kHook, false};
}

std::string CausalLinks::ToolCausalLookup(std::int64_t pid) const {
  const TimePoint now = Now();
  std::shared_lock lock(tool_mu_);
  if (!tool_by_pid_) return {};
  auto it = tool_by_pid_->find(pid);
  if (it == tool_by_pid_->end() || !Fresh(now, it->second.at, kToolLinkTTL)) return {};
  return it->second.event_id;
}

std::string CausalLinks::ToolCausalGet(
    std::int64_t pid, const std::function<std::optional<std::int64_t>(std::int64_t)>& root_of) const {
  if (std::string id = ToolCausalLookup(pid); !id.empty()) return id;
  if (!root_of) return {};
  std::optional<std::int64_t> root = root_of(pid);
  if (!root || *root == pid) return {};
  return ToolCausalLookup(*root);
}

std::size_t CausalLinks::RequestLinkCount() const {
  std::shared_lock lock(causal_mu_);
  return request_ids_ ? request_ids_->size() : 0;
}

std::size_t CausalLinks::ToolLinkCount() const {
  std::shared_lock lock(tool_mu_);
  return tool_by_pid_ ? tool_by_pid_->size() : 0;
}

}  // namespace tovra::daemon
