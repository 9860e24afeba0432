#include "internal/footprint/inventory.h"

#include <array>

#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"

namespace tovra::footprint {
namespace {

// The product's reverse-domain identifier, which names the notifier's
// autostart entry and the approval action policy.
constexpr std::string_view kReverseDomain = "io.tovra";

// Trees a package manager run by the user owns.
constexpr std::array<std::string_view, 1> kUserControlledPrefixes = {"/opt/homebrew/"};

}  // namespace

std::string HarnessConfig::Path(std::string_view home) const {
  std::string out(home);
  for (const std::string& part : rel_path) {
    out += '/';
    out += part;
  }
  return out;
}

const std::vector<HarnessConfig>& HarnessConfigs() {
  static const std::vector<HarnessConfig> configs = {
      {"claude-code",
       {".claude", "settings.json"},
       kFormatJSONEnv,
       {"CLAUDE_CODE_ENABLE_TELEMETRY", "OTEL_LOGS_EXPORTER", "OTEL_EXPORTER_OTLP_PROTOCOL",
        "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_LOG_USER_PROMPTS", "OTEL_METRICS_EXPORTER",
        "OTEL_LOGS_EXPORT_INTERVAL", "NODE_EXTRA_CA_CERTS"},
       "",
       ""},
      {"gemini-cli",
       {".gemini", "settings.json"},
       kFormatJSONNested,
       {"enabled", "target", "otlpEndpoint", "otlpProtocol", "logPrompts"},
       "",
       "telemetry"},
      {"codex", {".codex", "config.toml"}, kFormatTOMLBlock, {}, "[otel]", ""},
      {"cursor", {".cursor", "hooks.json"}, kFormatJSONHooks, {}, "", ""},
  };
  return configs;
}

std::vector<Entry> SystemPaths() {
  auto file = [](std::string path) { return Entry{.kind = std::string(kKindFile), .path = std::move(path)}; };
  auto dir = [](std::string path) { return Entry{.kind = std::string(kKindDir), .path = std::move(path)}; };
  return {
      file("/usr/local/bin/tovra-hook"),
      file("/usr/local/bin/tovra"),
      file("/usr/local/bin/tovra-notify"),
      file(std::string("/etc/xdg/autostart/").append(kReverseDomain).append(".Notify.desktop")),
      file("/etc/systemd/user/graphical-session.target.wants/tovra-notify.service"),
      file("/usr/lib/systemd/user/tovra-notify.service"),
      file(std::string("/usr/share/polkit-1/actions/").append(kReverseDomain).append(".approval.policy")),
      file("/etc/systemd/system/tovra-agent.service"),
      file("/etc/profile.d/tovra-proxy.sh"),
      file("/etc/profile.d/tovra-node-ca.sh"),
      file(paths::TovraClaudeManagedDropIn()),
      dir("/etc/tovra"),
      dir("/var/log/tovra"),
      dir("/var/lib/tovra"),
  };
}

bool InUserControlledTree(std::string_view path) {
  std::string cleaned = paths::Clean(path) + "/";
  for (std::string_view prefix : kUserControlledPrefixes) {
    if (cleaned.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tovra::footprint
