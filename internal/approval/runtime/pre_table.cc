#include "internal/approval/runtime/pre_table.h"

namespace tovra::approval::runtime {

void PreTable::Remember(std::string_view tool_use_id, PreEntry e) {
  if (tool_use_id.empty()) return;
  std::lock_guard lock(mu_);
  if (pre_.size() >= kPreTableCap) {
    const auto cutoff = e.at - kPreTableMaxAge;
    std::erase_if(pre_, [&](const auto& kv) { return kv.second.at < cutoff; });
    if (pre_.size() >= kPreTableCap) pre_.erase(pre_.begin());
  }
  pre_.insert_or_assign(std::string(tool_use_id), std::move(e));
}

std::optional<PreEntry> PreTable::Find(std::string_view tool_use_id) const {
  if (tool_use_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = pre_.find(std::string(tool_use_id));
  if (it == pre_.end()) return std::nullopt;
  return it->second;
}

std::size_t PreTable::Size() const {
  std::lock_guard lock(mu_);
  return pre_.size();
}

bool PostVerified(const PreEntry& pre, std::string_view pid_scope, bool vouches_for_anchor, std::int64_t uid) {
  return pid_scope != "container" && pre.anchor > 0 && vouches_for_anchor && uid == pre.uid;
}

}  // namespace tovra::approval::runtime
