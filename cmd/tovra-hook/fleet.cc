#include "cmd/tovra-hook/fleet.h"

#include <array>

#include "internal/textfmt/quote.h"

namespace tovra::hook {

namespace {

struct FleetRow {
  std::string_view platform;
  ShipEntry entry;
};

// The adapters of the first eleven rows are not linked into this build yet.
constexpr std::array<FleetRow, 21> kFleet{{
    {"copilot-cli", {"copilot-json", "copilot-cli", false}},
    {"qwen-code", {"claude-compat", "qwen-code", false}},
    {"codebuddy", {"claude-compat", "codebuddy", false}},
    {"kimi-code", {"exit2", "kimi-code", false}},
    {"grok-cli", {"exit2", "grok-cli", false}},
    {"codewhale", {"exit2", "codewhale", false}},
    {"hermes-agent", {"exit2", "hermes-agent", false}},
    {"openhands", {"exit2", "openhands", false}},
    {"letta-code", {"exit2", "letta-code", false}},
    {"mistral-vibe", {"gemini", "mistral-vibe", false}},
    {"gemini-cli", {"gemini", "gemini-cli", false}},
    {"grok-build", {"claude-compat", "", false}},
    {"factory-droid", {"claude-compat", "", false}},
    {"trae", {"claude-compat", "", false}},
    {"kiro", {"exit2", "", false}},
    {"augment", {"exit2", "", false}},
    {"ibm-bob", {"exit2", "", false}},
    {"qoder", {"exit2", "", false}},
    {"devin", {"exit2", "", false}},
    {"antigravity", {"gemini", "", false}},
    {"tabnine", {"in-process", "", false}},
}};

constexpr std::array<std::string_view, 4> kDenyContracts{"claude-compat", "exit2", "gemini", "copilot-json"};

void Log(Io& io, std::string_view message) { io.WriteErr("tovra-hook: " + std::string(message) + "\n"); }

}  // namespace

std::optional<ShipEntry> LookupShipPlatform(std::string_view platform) {
  for (const FleetRow& r : kFleet) {
    if (r.platform == platform) return r.entry;
  }
  return std::nullopt;
}

bool AcceptedDenyContract(std::string_view shape) {
  for (std::string_view c : kDenyContracts) {
    if (c == shape) return true;
  }
  return false;
}

std::optional<std::string_view> EarlierShape(std::string_view platform) {
  if (platform == "copilot-cli") return std::string_view("claude-compat");
  return std::nullopt;
}

ClaudePolicy ClaudePolicyFor(std::string_view platform) {
  if (platform == "claude-code" || platform == "codex") return {true, true, ""};
  if (auto e = LookupShipPlatform(platform)) {
    if (e->shape != "exit2" && e->shape != "copilot-json" && e->shape != "claude-compat") {
      return {false, false,
              fmt::format("tovra-hook: --claude cannot express a {} refusal for {}; observing only. Use --platform {} "
                          "--shape {} once its adapter is linked.",
                          e->shape, platform, platform, e->shape)};
    }
  }
  return {true, false, ""};
}

HoldConfig ClaudeHoldConfig(DiagBuffer& diag, std::string_view platform, std::int64_t budget_sec, MonoTime start) {
  HoldConfig c = NewHoldConfig(diag, budget_sec, start);
  if (!ClaudePolicyFor(platform).may_hold && c.Enabled()) {
    diag.Addf("hold_refused_platform: {} never holds (only claude-code and codex may hold)", platform);
    return {};
  }
  c.platform = std::string(platform);
  return c;
}

int RunShip(std::string_view platform, std::string_view shape, Io& io) {
  auto entry = LookupShipPlatform(platform);
  if (!entry) {
    Log(io, fmt::format("unknown --platform {} for the ship path; abstaining", textfmt::QuoteGo(platform)));
    return 0;
  }
  std::string_view use = shape;
  if (auto earlier = EarlierShape(platform); earlier && shape == *earlier) {
    Log(io, fmt::format("--shape {} for {} is the shape before {}; honouring it as {} (re-run `tovra onboard` to "
                        "rewrite the entry)",
                        textfmt::QuoteGo(shape), platform, entry->shape, entry->shape));
    use = entry->shape;
  }
  if (!AcceptedDenyContract(use) || use != entry->shape) {
    Log(io, fmt::format("--shape {} is not {}'s deny contract ({}); abstaining", textfmt::QuoteGo(use), platform,
                        entry->shape));
    return 0;
  }
  if (!entry->has_adapter) {
    Log(io, fmt::format("{} has no adapter in this build (dark); abstaining", platform));
    return 0;
  }
  return 0;
}

}  // namespace tovra::hook
