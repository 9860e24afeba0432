// The second half of agent identification's rules: which hosts count as
// model hosts, which resolved roots are never adopted (the product itself,
// operating-system binaries, a browser on a chat site), and which agent
// platform a root is. Pure; nothing here fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/agentident/roles.h"

namespace tovra::agentident {

struct ModelHost {
  std::string Host;
  bool Suffix = false;
  std::string Provider;
  bool Chat = false;
};

// One row of the model-host table; the forward proxy's provider list reads
// the same rows.
struct ModelHostRow {
  std::string_view host;
  bool suffix;  // the host and every sub-host
  std::string_view provider;
  bool chat;
};
std::span<const ModelHostRow> ModelHostRows();
// Hosts that are never model hosts although a suffix row covers them.
std::span<const std::string_view> NonModelHosts();

std::string NormalizeHost(std::string_view raw);
std::optional<ModelHost> ClassifyHost(std::string_view raw);

bool IsGeneralPurpose(std::string_view base);
bool IsBrowser(const Proc& p);

// The product's own signing identity, which no agent tree may be rooted in.
struct Settings {
  // Placeholders until the signing identity is issued.
  std::string product_team_id = "TOVRA0TEAM";
  std::string hook_signing_id = "com.tovra.tovra-hook";
};

inline constexpr std::string_view kExcludedTovra = "tovra_binary";
inline constexpr std::string_view kExcludedPlatformBinary = "apple_platform_binary";
inline constexpr std::string_view kExcludedBrowserChat = "browser_chat_flow";

std::string Excluded(const ModelHost& host, const Proc& root, const Settings& settings = {});
std::pair<RootResolution, std::string> AdoptableRoot(const ProcSource& src, RootResolution res,
                                                     const ModelHost& host, const Settings& settings = {});

inline constexpr std::string_view kUICaveat = "can act through the UI, not enforced";

struct AgentLabel {
  std::string Platform;
  std::string Display;
  std::string Source;  // "signature" or "path"; empty for no label
  std::string Evidence;
  std::string Caveat;
};
std::optional<AgentLabel> SignatureLabel(const Proc& p);
AgentLabel Label(const Proc& p);
// "labelled" for a signature label, else "unlabelled".
std::string TierFor(const AgentLabel& l);

}  // namespace tovra::agentident
