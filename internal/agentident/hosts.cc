#include "internal/agentident/hosts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>
#include <vector>

#include "internal/harness/registry.h"
#include "internal/procscan/signatures.h"

namespace tovra::agentident {
namespace {

// Each provider's documented public hosts.
constexpr std::array<ModelHostRow, 38> kModelHosts = {{
    {"anthropic.com", true, "anthropic", false},
    {"claude.ai", false, "anthropic", true},
    {"claude.com", false, "anthropic", true},
    {"openai.com", true, "openai", false},
    {"openai.azure.com", true, "azure", false},
    {"chatgpt.com", true, "openai", true},
    {"chatgpt-staging.com", true, "openai", false},
    {"chat.openai.com", false, "openai", true},
    {"generativelanguage.googleapis.com", true, "gemini", false},
    {"aiplatform.googleapis.com", true, "gemini", false},
    {"cloudcode-pa.googleapis.com", true, "gemini", false},
    {"autopush-cloudcode-pa.sandbox.googleapis.com", true, "gemini", false},
    {"codeassist.google.com", false, "gemini", false},
    {"gemini.google.com", false, "gemini", true},
    {"aistudio.google.com", false, "gemini", true},
    {"codeium.com", true, "codeium", false},
    {"windsurf.com", true, "codeium", false},
    {"devin.ai", true, "codeium", false},
    {"cursor.com", true, "cursor", false},
    {"githubcopilot.com", true, "copilot", false},
    {"copilot-proxy.githubusercontent.com", true, "copilot", false},
    {"copilot.microsoft.com", false, "copilot", true},
    {"api.tabnine.com", true, "tabnine", false},
    {"cody-gateway.sourcegraph.com", true, "sourcegraph", false},
    {"mistral.ai", true, "mistral", false},
    {"deepseek.com", true, "deepseek", false},
    {"groq.com", true, "groq", false},
    {"together.xyz", true, "together", false},
    {"fireworks.ai", true, "fireworks", false},
    {"cohere.com", true, "cohere", false},
    {"x.ai", true, "xai", false},
    {"grok.com", false, "xai", true},
    {"cli-chat-proxy.grok.com", false, "xai", false},
    {"code.grok.com", false, "xai", false},
    {"cu-hub.grok.com", false, "xai", false},
    {"perplexity.ai", false, "perplexity", true},
    {"www.perplexity.ai", false, "perplexity", true},
    {"poe.com", false, "poe", true},
}};

constexpr std::array<std::string_view, 26> kNonModelHosts = {
    "anthropic.com",       "www.anthropic.com",    "console.anthropic.com", "docs.anthropic.com",
    "support.anthropic.com", "status.anthropic.com", "statsig.anthropic.com",
    "openai.com",          "www.openai.com",       "platform.openai.com",   "auth.openai.com",
    "auth0.openai.com",    "help.openai.com",      "status.openai.com",     "community.openai.com",
    "ab.chatgpt.com",
    "windsurf.com",        "www.windsurf.com",     "docs.windsurf.com",
    "www.cursor.com",
    "x.ai",                "www.x.ai",             "docs.x.ai",
    "mistral.ai",          "www.mistral.ai",       "docs.mistral.ai",
};

constexpr std::string_view kGoogleAPIs = ".googleapis.com";
constexpr std::string_view kAWS = ".amazonaws.com";

constexpr std::array<std::string_view, 12> kGeneralPurpose = {"sh",   "bash",      "zsh",  "dash", "perl", "perl5",
                                                              "ruby", "osascript", "node", "curl", "nc",   "ssh"};

struct BrowserRow {
  std::string_view team, prefix;
};
constexpr std::array<BrowserRow, 6> kBrowsers = {{
    {"EQHXZ8M8AV", "com.google.Chrome"},
    {"UBF8T346G9", "com.microsoft.edgemac"},
    {"43AQ936H96", "org.mozilla.firefox"},
    {"KL8N8XSYF4", "com.brave.Browser"},
    {"S6N382Y83G", "company.thebrowser"},
    {"7S8W4W365S", "ai.perplexity.comet"},
}};

struct DesktopSignature {
  std::string_view team;
  std::vector<std::string_view> exact;
  std::vector<std::string_view> prefixes;
  std::string_view platform, display;
  bool ui;
};
const std::vector<DesktopSignature>& DesktopSignatures() {
  static const std::vector<DesktopSignature> rows = {
      {"Q6L2SF6YDW", {"com.anthropic.claude-code"}, {}, "claude-code", "Claude Code", false},
      {"Q6L2SF6YDW", {"disclaimer"}, {"com.anthropic.claudefordesktop"}, "claude-desktop", "Claude Desktop", false},
      {"2DC432GLL2", {}, {"com.openai.chat"}, "", "ChatGPT", true},
      {"83Z2LHX6XW",
       {"devin", "language_server_macos_arm", "language_server_macos_x64"},
       {"com.exafunction.windsurf"},
       "devin",
       "Devin",
       false},
  };
  return rows;
}

bool AllOf(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) { return pred(c) != 0; });
}
int IsLowerAZ(int c) { return c >= 'a' && c <= 'z'; }
int IsDigit09(int c) { return c >= '0' && c <= '9'; }

bool RegionLabel(std::string_view r) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dash = r.find('-', at);
    parts.push_back(r.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (parts.size() < 3) return false;
  if (parts.front().size() < 2 || parts.front().size() > 3 || !AllOf(parts.front(), IsLowerAZ)) return false;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!AllOf(parts[i], IsLowerAZ)) return false;
  }
  return AllOf(parts.back(), IsDigit09);
}

bool VertexRegional(std::string_view h) {
  if (!h.ends_with(kGoogleAPIs)) return false;
  const auto label = h.substr(0, h.size() - kGoogleAPIs.size());
  constexpr std::string_view kTail = "-aiplatform";
  return label.find('.') == std::string_view::npos && label.size() > kTail.size() && label.ends_with(kTail);
}

bool AWSBedrock(std::string_view h) {
  if (!h.ends_with(kAWS)) return false;
  const auto rest = h.substr(0, h.size() - kAWS.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) return false;
  const auto service = rest.substr(0, dot);
  if (service != "bedrock-runtime" && service != "bedrock-runtime-fips") return false;
  return RegionLabel(rest.substr(dot + 1));
}

bool SigningMatches(const DesktopSignature& row, std::string_view sid) {
  if (std::find(row.exact.begin(), row.exact.end(), sid) != row.exact.end()) return true;
  for (auto p : row.prefixes) {
    if (sid == p) return true;
    if (sid.size() > p.size() && sid.starts_with(p) && sid[p.size()] == '.') return true;
  }
  return false;
}

}  // namespace

std::span<const ModelHostRow> ModelHostRows() { return kModelHosts; }
std::span<const std::string_view> NonModelHosts() { return kNonModelHosts; }

std::string NormalizeHost(std::string_view raw) {
  const auto b = raw.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = raw.find_last_not_of(" \t\r\n\v\f");
  std::string h(raw.substr(b, e - b + 1));
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h.empty() || h.front() == '[') return "";
  if (const auto colon = h.rfind(':'); colon != std::string::npos) {
    const std::string_view port = std::string_view(h).substr(colon + 1);
    if (!AllOf(port, IsDigit09)) return "";
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() >= 254) return "";
  if (h.find_first_of(" /\\@:\t\n") != std::string::npos) return "";
  if (h.find("..") != std::string::npos || h.front() == '.' || h.front() == '-') return "";
  return h;
}

std::optional<ModelHost> ClassifyHost(std::string_view raw) {
  const std::string h = NormalizeHost(raw);
  if (h.empty()) return std::nullopt;
  if (std::find(kNonModelHosts.begin(), kNonModelHosts.end(), h) != kNonModelHosts.end()) return std::nullopt;
  const ModelHostRow* cand = nullptr;
  for (const auto& row : kModelHosts) {
    if (!row.suffix) {
      if (row.host == h) return ModelHost{std::string(row.host), false, std::string(row.provider), row.chat};
      continue;
    }
    const bool same = row.host == h;
    const bool sub = h.size() > row.host.size() && h.ends_with(row.host) && h[h.size() - row.host.size() - 1] == '.';
    if (!same && !sub) continue;
    if (same || cand == nullptr || row.host.size() > cand->host.size()) cand = &row;
  }
  if (cand) return ModelHost{std::string(cand->host), true, std::string(cand->provider), cand->chat};
  if (VertexRegional(h)) return ModelHost{h, false, "gemini", false};
  if (AWSBedrock(h)) return ModelHost{h, false, "bedrock", false};
  return std::nullopt;
}

bool IsGeneralPurpose(std::string_view base) {
  return base.starts_with("python") ||
         std::find(kGeneralPurpose.begin(), kGeneralPurpose.end(), base) != kGeneralPurpose.end();
}

bool IsBrowser(const Proc& p) {
  if (p.IsPlatformBinary &&
      (p.SigningID.starts_with("com.apple.Safari") || p.SigningID.starts_with("com.apple.WebKit"))) {
    return true;
  }
  for (const auto& b : kBrowsers) {
    if (p.TeamID == b.team && p.SigningID.starts_with(b.prefix)) return true;
  }
  return false;
}

std::string Excluded(const ModelHost& host, const Proc& root, const Settings& settings) {
  if (!root.TeamID.empty() && root.TeamID == settings.product_team_id) return std::string(kExcludedTovra);
  if (root.IsPlatformBinary && !IsGeneralPurpose(root.Base())) {
    if (IsBrowser(root) && !host.Chat) return "";
    return std::string(kExcludedPlatformBinary);
  }
  if (host.Chat && IsBrowser(root)) return std::string(kExcludedBrowserChat);
  return "";
}

std::pair<RootResolution, std::string> AdoptableRoot(const ProcSource& src, RootResolution res,
                                                     const ModelHost& host, const Settings& settings) {
  for (;;) {
    std::string why = Excluded(host, res.Root, settings);
    if (why != kExcludedPlatformBinary) return {std::move(res), std::move(why)};
    if (res.Chain.size() < 2) return {std::move(res), std::move(why)};
    auto below = src.Lookup(res.Chain[res.Chain.size() - 2]);
    if (!below) return {std::move(res), std::move(why)};
    res.Chain.pop_back();
    res.Root = *below;
    res.RootRole = RoleIn(src, *below);
  }
}

std::optional<AgentLabel> SignatureLabel(const Proc& p) {
  if (p.TeamID.empty() || p.SigningID.empty()) return std::nullopt;
  const std::string evidence = p.TeamID + ":" + p.SigningID;
  for (const auto& row : DesktopSignatures()) {
    if (row.team != p.TeamID || !SigningMatches(row, p.SigningID)) continue;
    return AgentLabel{std::string(row.platform), std::string(row.display), "signature", evidence,
                      row.ui ? std::string(kUICaveat) : ""};
  }
  for (const auto& row : procscan::AgentSignatures()) {
    if (row.team_id.empty() || row.team_id != p.TeamID) continue;
    if (std::find(row.signing_ids.begin(), row.signing_ids.end(), p.SigningID) == row.signing_ids.end()) continue;
    return AgentLabel{std::string(row.platform), harness::PromptName(row.platform), "signature", evidence, ""};
  }
  return std::nullopt;
}

AgentLabel Label(const Proc& p) {
  if (auto l = SignatureLabel(p)) return *l;
  if (p.Exe.empty()) return {};
  auto platform = procscan::MatchProcess(p.Base(), p.Exe);
  if (!platform) return {};
  return AgentLabel{*platform, platform->empty() ? "" : harness::PromptName(*platform), "path", p.Exe, ""};
}

std::string TierFor(const AgentLabel& l) { return l.Source == "signature" ? "labelled" : "unlabelled"; }

}  // namespace tovra::agentident
