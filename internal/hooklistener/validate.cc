#include "internal/hooklistener/validate.h"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "hooks/shared/manifest/envelope_names.h"
#include "internal/harness/registry.h"
#include "internal/hookadmit/enforcement.h"
#include "internal/ids/name_uuid.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"

namespace tovra::hooklistener {
namespace {

// U+0000..U+001F and U+007F..U+009F; the second range is C2 80..C2 9F in UTF-8.
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

constexpr ids::UUIDBytes kCorrelationNamespace = {
    0x5f, 0x6b, 0x1d, 0x2e, 0x9c, 0x3a, 0x4e, 0x7b, 0x8f, 0x10, 0x2a, 0x4d, 0x6c, 0x8e, 0x0b, 0x31};

}  // namespace

std::string ValidateHookFields(hookwire::Event& evt, std::int64_t cred) {
  if (evt.tool_name.find("\xEF\xBF\xBD") != std::string::npos) {
    return "tool_name was not valid UTF-8 on the wire (it carries U+FFFD)";
  }
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"tool_name", &evt.tool_name},
      {"platform", &evt.platform},
      {"session_id", &evt.session_id},
      {"cwd", &evt.cwd},
      {"project_dir", &evt.project_dir},
      {"user", &evt.user},
      {"decision", &evt.decision},
      {"pid_scope", &evt.pid_scope},
      {"tool_use_id", &evt.tool_use_id},
      {"failure_type", &evt.failure_type},
      {"harness_agent_id", &evt.harness_agent_id},
      {"harness_agent_type", &evt.harness_agent_type},
  };
  for (const auto& [key, value] : fields) {
    if (value->size() > kFieldLimit) return fmt::format("{} exceeds {} bytes ({})", key, kFieldLimit, value->size());
    if (HasControl(*value)) return fmt::format("{} contains a control character", key);
  }
  if (textfmt::EqualFoldASCII(evt.decision, "block") && !hookadmit::PeerMayClaimEnforcement(cred)) {
    evt.decision = "allow";
    evt.block_reason = fmt::format("downgraded: block claimed by uid {} which may not assert enforcement", cred);
  }
  if (!evt.platform.empty() && evt.platform != "unknown") {
    const harness::Harness* h = harness::ByPlatform(evt.platform);
    if (h == nullptr || h->IsHost()) evt.platform = "unknown";
  }
  return "";
}

bool ReservedHookNamespace(std::string_view tool_name) { return manifest::ReservedNamespace(tool_name); }

bool IsNarrativeToolName(std::string_view tool_name) {
  return manifest::ReservedNamespace(tool_name) && manifest::AcceptedByDaemon(tool_name);
}

bool HookNameClaimsReservedNamespace(std::string_view tool_name) {
  return manifest::ReservedNamespace(tool_name) && !manifest::AcceptedByDaemon(tool_name);
}

bool HookAwaitsVerdict(const hookwire::Event& evt) {
  return evt.phase != "post" && !IsNarrativeToolName(evt.tool_name);
}

std::string HookCorrelationID(const hookwire::Event& evt) {
  const std::string_view tool_use_id = textfmt::TrimSpace(evt.tool_use_id);
  if (!tool_use_id.empty()) {
    std::string name = evt.session_id;
    name.push_back('\0');
    name += tool_use_id;
    return ids::NameUUIDv5(kCorrelationNamespace, name);
  }
  ids::UUIDBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without randomness the id still has to be unique enough to tell
    // frames apart; the time and an address stand in.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return ids::FormatUUID(b);
}

}  // namespace tovra::hooklistener
