#include "cmd/tovra-hook/fleet.h"

#include <array>

#include "hooks/apps/codebuddy/adapter.h"
#include "hooks/apps/codewhale/adapter.h"
#include "hooks/apps/copilot-cli/adapter.h"
#include "hooks/apps/gemini-cli/adapter.h"
#include "hooks/apps/grok-cli/adapter.h"
#include "hooks/apps/hermes-agent/adapter.h"
#include "hooks/apps/kimi-code/adapter.h"
#include "hooks/apps/letta-code/adapter.h"
#include "hooks/apps/mistral-vibe/adapter.h"
#include "hooks/apps/openhands/adapter.h"
#include "hooks/apps/qwen-code/adapter.h"

namespace tovra::hook {

namespace {

struct FleetRow {
  std::string_view platform;
  ShipEntry entry;
};

template <const adapter::Adapter& (*Get)()>
const adapter::Adapter* AdapterOf() {
  return &Get();
}

constexpr std::array<FleetRow, 21> kFleet{{
    {"copilot-cli", {"copilot-json", "copilot-cli", &AdapterOf<apps::copilot_cli::Get>}},
    {"qwen-code", {"claude-compat", "qwen-code", &AdapterOf<apps::qwen_code::Get>}},
    {"codebuddy", {"claude-compat", "codebuddy", &AdapterOf<apps::codebuddy::Get>}},
    {"kimi-code", {"exit2", "kimi-code", &AdapterOf<apps::kimi_code::Get>}},
    {"grok-cli", {"exit2", "grok-cli", &AdapterOf<apps::grok_cli::Get>}},
    {"codewhale", {"exit2", "codewhale", &AdapterOf<apps::codewhale::Get>}},
    {"hermes-agent", {"exit2", "hermes-agent", &AdapterOf<apps::hermes_agent::Get>}},
    {"openhands", {"exit2", "openhands", &AdapterOf<apps::openhands::Get>}},
    {"letta-code", {"exit2", "letta-code", &AdapterOf<apps::letta_code::Get>}},
    {"mistral-vibe", {"gemini", "mistral-vibe", &AdapterOf<apps::mistral_vibe::Get>}},
    {"gemini-cli", {"gemini", "gemini-cli", &AdapterOf<apps::gemini_cli::Get>}},
    {"grok-build", {"claude-compat", "", nullptr}},
    {"factory-droid", {"claude-compat", "", nullptr}},
    {"trae", {"claude-compat", "", nullptr}},
    {"kiro", {"exit2", "", nullptr}},
    {"augment", {"exit2", "", nullptr}},
    {"ibm-bob", {"exit2", "", nullptr}},
    {"qoder", {"exit2", "", nullptr}},
    {"devin", {"exit2", "", nullptr}},
    {"antigravity", {"gemini", "", nullptr}},
    {"tabnine", {"in-process", "", nullptr}},
}};

constexpr std::array<std::string_view, 4> kDenyContracts{"claude-compat", "exit2", "gemini", "copilot-json"};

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

}  // namespace tovra::hook
