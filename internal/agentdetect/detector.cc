#include "internal/agentdetect/detector.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "internal/agentdetect/request_scan.h"
#include "internal/procscan/signatures.h"

namespace tovra::agentdetect {

namespace {

struct HeaderWant {
  std::string_view name;
  std::string_view want;  // empty: present with any value
};

struct Fingerprint {
  std::string_view platform;
  std::vector<HeaderWant> headers;
  std::vector<std::vector<std::string_view>> prompt_patterns;
  std::vector<std::string_view> prompt_hashes;
  std::vector<std::string_view> ua_substrings;
  std::vector<std::string_view> ua_prefixes;
};

// Searched in this order: an earlier row wins.
const std::vector<Fingerprint>& Fingerprints() {
  static const std::vector<Fingerprint> rows = {
      {"gemini-cli", {}, {}, {}, {"geminicli"}, {}},
      {"kimi-code", {}, {}, {}, {"kimi-code-cli/"}, {}},
      {"mistral-vibe", {}, {}, {}, {"mistral-vibe/"}, {}},
      {"qwen-code", {}, {}, {}, {"qwencode/"}, {}},
      {"letta-code", {}, {}, {}, {"letta-code/"}, {}},
      {"codewhale", {}, {}, {}, {"codewhale/"}, {}},
      {"qoder", {}, {}, {}, {"qoder/"}, {}},
      {"claude-code",
       {},
       {{"x-anthropic-billing-header: cc_version="},
        {"you are claude code"},
        {"claude code, anthropic"},
        {"claude-code"},
        {"software engineering tasks", "working directory"}},
       {},
       {"claude-code", "claude-ai"},
       {"claude-cli/"}},
      {"antigravity", {}, {}, {}, {}, {}},
      {"cursor",
       {{"x-cursor-checksum", ""},
        {"x-cursor-client-version", ""},
        {"x-cursor-timezone", ""},
        {"x-cursor-config-version", ""},
        {"x-ghost-mode", ""}},
       {{"designed by cursor"}, {"cursor", "world's best ide"}, {"cursor", "pair programming", "ai"}},
       {},
       {"cursor"},
       {}},
      {"vscode", {}, {}, {}, {"vscode"}, {}},
      {"copilot",
       {{"copilot-integration-id", ""},
        {"x-github-api-version", ""},
        {"x-copilot-clientversion", ""},
        {"editor-version", ""},
        {"editor-plugin-version", ""}},
       {{"github copilot"}},
       {},
       {"copilot", "githubcopilot"},
       {}},
      {"windsurf",
       {{"x-codeium-session-id", ""}, {"x-codeium-csrf-token", ""}},
       {{"windsurf"}, {"codeium", "cascade"}},
       {},
       {"windsurf", "codeium"},
       {}},
      {"kiro", {}, {{"kiro"}}, {}, {"kiro"}, {}},
      {"aider", {}, {{"aider", "chat"}, {"aider", "architect"}}, {}, {"aider"}, {}},
      {"cline", {}, {{"you are cline"}, {"roo-code"}, {"roo code"}}, {}, {"cline", "roo-code"}, {}},
      {"continue",
       {{"x-continue-session", ""}},
       {{"continue.dev"}, {"continue", "open-source", "ai code assistant"}},
       {},
       {"continue"},
       {}},
      {"codex", {}, {{"codex", "openai"}, {"codex-cli"}}, {}, {"codex-cli", "codex/", "codex_vscode", "openai-codex"}, {}},
      {"augment", {}, {{"augment", "code"}}, {}, {"augment"}, {}},
      {"goose", {}, {{"goose", "agent"}}, {}, {"gose", "goose"}, {}},
      {"gemini-cli", {}, {{"google", "code assist"}}, {}, {"gemini-cli"}, {}},
      {"amp", {}, {{"amp", "sourcegraph"}}, {}, {"amp"}, {}},
      {"zed", {}, {}, {}, {"zed"}, {}},
      {"opencode", {}, {}, {}, {"opencode"}, {}},
      {"pearai", {}, {}, {}, {"pear"}, {}},
      {"trae", {}, {}, {}, {"trae"}, {}},
      {"void", {}, {}, {}, {"void"}, {}},
      {"devin", {}, {}, {}, {"devin"}, {}},
  };
  return rows;
}

struct DomainRule {
  std::string_view domain;  // a leading '.' makes a suffix rule
  std::string_view platform;
  double confidence;
};

// The vendors' public service hosts.
constexpr std::array<DomainRule, 13> kDomainRules = {{
    {"api2.cursor.sh", "cursor", 1.0},
    {"api3.cursor.sh", "cursor", 1.0},
    {"api4.cursor.sh", "cursor", 1.0},
    {"api5.cursor.sh", "cursor", 1.0},
    {".cursor.sh", "cursor", 0.95},
    {".api5.cursor.sh", "cursor", 0.95},
    {"repo42.cursor.sh", "cursor", 1.0},
    {"server.codeium.com", "windsurf", 1.0},
    {".codeium.com", "windsurf", 0.9},
    {"api.githubcopilot.com", "copilot", 1.0},
    {"copilot-proxy.githubusercontent.com", "copilot", 1.0},
    {".githubcopilot.com", "copilot", 0.95},
    {"zed.dev", "zed", 0.85},
}};

constexpr std::array<std::string_view, 21> kSpecific = {
    "amp",     "zed",     "kiro",    "trae",     "void",     "devin",    "goose",      "aider",       "cline",
    "codex",   "cursor",  "pearai",  "augment",  "copilot",  "roo-code", "continue",   "windsurf",    "opencode",
    "gemini-cli", "antigravity", "claude-code"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

struct Candidate {
  std::string platform;
  double confidence;
  std::string source;
};

std::optional<Candidate> FromDomain(std::string_view domain) {
  const std::string host = Lower(domain);
  for (const DomainRule& r : kDomainRules) {
    if (r.domain.starts_with('.')) {
      if (host.size() > r.domain.size() && std::string_view(host).ends_with(r.domain)) {
        return Candidate{std::string(r.platform), r.confidence, "domain"};
      }
    } else if (host == r.domain) {
      return Candidate{std::string(r.platform), r.confidence, "domain"};
    }
  }
  return std::nullopt;
}

// The first value of a header, its name compared without regard to case.
std::optional<std::string_view> HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < k.size() && eq; ++i) {
      char a = k[i];
      char b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) return v;
  }
  return std::nullopt;
}

std::optional<Candidate> FromHeaders(const Headers* h) {
  if (h == nullptr) return std::nullopt;
  for (const Fingerprint& row : Fingerprints()) {
    for (const HeaderWant& want : row.headers) {
      std::optional<std::string_view> v = HeaderValue(*h, want.name);
      if (!v || v->empty()) continue;
      if (want.want.empty() || Contains(Lower(*v), Lower(want.want))) {
        return Candidate{std::string(row.platform), 0.9, "headers"};
      }
    }
  }
  return std::nullopt;
}

std::optional<Candidate> FromSystemPromptText(std::string_view prompt) {
  const std::string p = Lower(prompt);
  for (const Fingerprint& row : Fingerprints()) {
    for (const std::vector<std::string_view>& group : row.prompt_patterns) {
      if (group.empty()) continue;
      if (std::all_of(group.begin(), group.end(), [&](std::string_view s) { return Contains(p, s); })) {
        return Candidate{std::string(row.platform), 0.95, "system-prompt"};
      }
    }
  }
  return std::nullopt;
}

std::optional<Candidate> FromUA(std::string_view ua_in) {
  const std::string ua = Lower(ua_in);
  for (const Fingerprint& row : Fingerprints()) {
    for (std::string_view pre : row.ua_prefixes) {
      if (std::string_view(ua).starts_with(pre)) return Candidate{std::string(row.platform), 0.85, "user-agent"};
    }
    for (std::string_view sub : row.ua_substrings) {
      if (Contains(ua, sub)) return Candidate{std::string(row.platform), 0.85, "user-agent"};
    }
  }
  return std::nullopt;
}

std::optional<Candidate> FromProtocol(const Headers* h) {
  if (h == nullptr || h->empty()) return std::nullopt;
  std::optional<std::string_view> ct = HeaderValue(*h, "Content-Type");
  std::optional<std::string_view> cpv = HeaderValue(*h, "Connect-Protocol-Version");
  if (!ct || !Contains(Lower(*ct), "proto") || !cpv || *cpv != "1") return std::nullopt;
  std::optional<std::string_view> ua = HeaderValue(*h, "User-Agent");
  if (!ua) return std::nullopt;
  const std::string l = Lower(*ua);
  if (Contains(l, "connect-go")) return Candidate{"windsurf", 0.7, "protocol"};
  if (Contains(l, "connect-es")) return Candidate{"cursor", 0.7, "protocol"};
  return std::nullopt;
}

std::string SHA256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof(md));
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool AnyPromptHashes() {
  static const bool any = [] {
    for (const Fingerprint& row : Fingerprints()) {
      if (!row.prompt_hashes.empty()) return true;
    }
    return false;
  }();
  return any;
}

}  // namespace

std::uint64_t FNV1a64(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::size_t Detector::ProcKeyHash::operator()(const ProcKey& k) const {
  return static_cast<std::size_t>(FNV1a64(k.name) ^ (FNV1a64(k.path) * 31) ^ static_cast<std::uint64_t>(k.pid));
}

bool IsSpecificPlatform(std::string_view name) {
  return std::find(kSpecific.begin(), kSpecific.end(), name) != kSpecific.end();
}

std::optional<std::string> Detector::FromProcess(const DetectParams& p) {
  if (p.process_name.empty() && p.process_path.empty()) return std::nullopt;
  ProcKey key{p.pid, p.process_name, p.process_path};
  std::optional<std::string> platform = proc_cache_.Get(key);
  if (!platform) {
    platform = procscan::MatchProcess(p.process_name, p.process_path).value_or("");
    proc_cache_.Put(key, *platform);
  }
  if (platform->empty()) return std::nullopt;
  return platform;
}

std::optional<Detector::PromptVerdict> Detector::FromPrompt(std::string_view prompt) {
  if (prompt.empty()) return std::nullopt;
  const std::uint64_t key = FNV1a64(prompt);
  std::optional<PromptVerdict> v = prompt_cache_.Get(key);
  if (!v) {
    v = PromptVerdict{};
    bool hit = false;
    if (AnyPromptHashes()) {
      const std::string digest = SHA256Hex(prompt);
      for (const Fingerprint& row : Fingerprints()) {
        if (std::find(row.prompt_hashes.begin(), row.prompt_hashes.end(), digest) != row.prompt_hashes.end()) {
          *v = PromptVerdict{std::string(row.platform), 0.95, "system-prompt-hash"};
          hit = true;
          break;
        }
      }
    }
    if (!hit) {
      if (std::optional<Candidate> c = FromSystemPromptText(prompt)) *v = PromptVerdict{c->platform, c->confidence, c->source};
    }
    prompt_cache_.Put(key, *v);
  }
  if (v->platform.empty()) return std::nullopt;
  return v;
}

Detection Detector::Detect(const DetectParams& p) {
  if (std::optional<std::string> proc = FromProcess(p)) {
    return Detection{*proc, 1.0, {"process-tree"}, p.process_path, p.pid};
  }
  std::vector<Candidate> cands;
  if (std::optional<Candidate> c = FromDomain(p.domain)) cands.push_back(std::move(*c));
  if (std::optional<Candidate> c = FromHeaders(p.headers)) cands.push_back(std::move(*c));
  std::string prompt = p.system_prompt;
  if (prompt.empty() && !p.body_preview.empty()) prompt = ExtractSystemPrompt(p.body_preview);
  if (std::optional<PromptVerdict> v = FromPrompt(prompt)) cands.push_back({v->platform, v->confidence, v->source});
  if (std::optional<Candidate> c = FromUA(p.user_agent)) cands.push_back(std::move(*c));
  if (std::optional<Candidate> c = FromProtocol(p.headers)) cands.push_back(std::move(*c));
  if (cands.empty()) return Detection{"unknown", 0, {}, p.process_path, p.pid};
  Detection best{cands[0].platform, cands[0].confidence, {cands[0].source}, p.process_path, p.pid};
  for (std::size_t i = 1; i < cands.size(); ++i) {
    const Candidate& c = cands[i];
    if (c.platform == best.platform) {
      best.confidence = std::clamp(best.confidence + 0.05, 0.0, 1.0);
      best.sources.push_back(c.source);
    } else if (c.confidence > best.confidence) {
      best = Detection{c.platform, c.confidence, {c.source}, p.process_path, p.pid};
    }
  }
  return best;
}

Detection Detector::DetectOnConn(ConnMemory* memory, const DetectParams& p) {
  Detection d = Detect(p);
  if (memory == nullptr) return d;
  if (d.platform == "unknown") {
    if (!memory->set) return d;
    Detection r = memory->last;
    r.sources.push_back("connection-memory");
    return r;
  }
  memory->last = d;
  memory->set = true;
  return d;
}

std::pair<std::size_t, std::size_t> Detector::CacheStats() const { return {prompt_cache_.Size(), proc_cache_.Size()}; }

}  // namespace tovra::agentdetect
