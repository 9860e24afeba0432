#include "internal/eslistener/sysext_evidence.h"

#include "internal/textfmt/space.h"

namespace tovra::eslistener {

std::optional<std::string> ParseSysextState(std::string_view output, std::string_view id) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t at = line.find(id);
    if (at == std::string_view::npos) continue;
    const std::size_t after = at + id.size();
    if (after < line.size() && line[after] != '\t' && line[after] != ' ' && line[after] != '(') continue;
    const std::size_t open = line.rfind('[');
    const std::size_t close = line.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    return std::string(textfmt::TrimSpace(line.substr(open + 1, close - open - 1)));
  }
  return std::nullopt;
}

bool SysextStateActivatedEnabled(std::string_view state) {
  return state.find("activated") != std::string_view::npos && state.find("enabled") != std::string_view::npos;
}

SysextReviveEvidence::SysextReviveEvidence(std::function<std::string()> read, clock::Clock& clock,
                                           std::chrono::nanoseconds ttl)
    : read_(std::move(read)), clock_(clock), ttl_(ttl) {}

std::optional<std::string> SysextReviveEvidence::ExtensionState(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now().mono;
  if (!cached_at_ || now - *cached_at_ >= ttl_) {
    cached_text_ = read_ ? read_() : std::string();
    cached_at_ = now;
  }
  return ParseSysextState(cached_text_, id);
}

bool SysextReviveEvidence::ColdStartEvidenceNE() {
  auto s = ExtensionState(kNEBundleID);
  if (!s) return false;
  if (s->find("terminated waiting to uninstall") != std::string::npos) return true;
  return SysextStateActivatedEnabled(*s);
}

bool SysextReviveEvidence::ColdStartEvidenceES() {
  auto s = ExtensionState(kESBundleID);
  return s && s->find("terminated waiting to uninstall") != std::string::npos;
}

bool SysextReviveEvidence::AwaitingUserApproval(std::string_view id) {
  auto s = ExtensionState(id);
  return s && s->find("waiting for user") != std::string::npos;
}

std::string ReadSystemExtensionList() { return std::string(); }

}  // namespace tovra::eslistener
