#include "internal/harness/registry.h"

#include <utf8proc.h>

#include "internal/harnesslit/cells.h"
#include "internal/textfmt/space.h"

namespace tovra::harness {
namespace {

// The operating system whose answers this build gives (the ship-path hook
// lane is lit per system). The build keeps the Windows build's answer
// rather than probing the host.
constexpr std::string_view kBuildOS = "windows";

constexpr bool kNoPath = true;
constexpr Kind kAgent = Kind::kAgent;
constexpr Kind kHost = Kind::kHost;
constexpr Kind kRuntime = Kind::kRuntime;
constexpr Kind kRemoteWorker = Kind::kRemoteWorker;

// One row as written in the table below. `lanes` has one cell per lane in the
// order proxy, hook, otel, es, transcript: V verified, C configured,
// U untested, I impossible, - absent, S the computed ship-path hook lane.
// An empty `lanes` means the row has no lane data at all.
struct RowData {
  std::string_view platform;
  std::string_view display_name;
  std::string_view short_name;  // empty: the display name
  std::vector<std::string_view> binaries;
  std::vector<std::string_view> bundle_ids;
  std::string_view lanes;
  Kind kind = kAgent;
  bool no_path_evidence = false;
  std::string_view ca_env_var = {};
  std::vector<std::string_view> otel_service_names = {};
  std::vector<std::string_view> path_suffixes = {};
  std::string_view version_pattern = {};
};

// clang-format off
const std::vector<RowData>& Rows() {
  static const std::vector<RowData> rows = {
    /*  1 */ {"claude-code", "Claude Code", "", {"claude"}, {}, "VVVVU", kAgent, false, {}, {"claude-code-desktop"}},
    /*  2 */ {"cursor", "Cursor", "", {"cursor"}, {"com.todesktop.230313mzl4w4u92"}, "IVUVU"},
    /*  3 */ {"codex", "OpenAI Codex CLI", "Codex", {"codex"}, {}, "UIVVU", kAgent, false, "CODEX_CA_CERTIFICATE", {"codex_exec", "codex_cli_rs"}},
    /*  4 */ {"copilot", "GitHub Copilot (VS Code + CLI)", "Copilot", {}, {"com.github.CopilotForXcode"}, "-UUU-"},
    /*  5 */ {"gemini-cli", "Gemini CLI", "", {"gemini"}, {}, "--V--"},
    /*  6 */ {"aider", "Aider", "", {"aider"}, {}, "---U-", kAgent, false, "REQUESTS_CA_BUNDLE"},
    /*  7 */ {"m365-copilot", "Microsoft 365 Copilot", "", {}, {"com.microsoft.m365copilot"}, "-IIC-"},
    /*  8 */ {"windsurf", "Windsurf", "", {"windsurf"}, {}, ""},
    /*  9 */ {"cline", "Cline", "", {"cline"}, {}, ""},
    /* 10 */ {"goose", "Goose", "", {"goose"}, {}, ""},
    /* 11 */ {"opencode", "OpenCode", "", {"opencode"}, {}, ""},
    /* 12 */ {"devin", "Devin", "", {"devin"}, {}, "UU---"},
    /* 13 */ {"bolt", "Bolt.new", "", {"bolt"}, {}, "", kAgent, kNoPath},
    /* 14 */ {"lovable", "Lovable", "", {"lovable"}, {}, "", kAgent, kNoPath},
    /* 15 */ {"v0", "v0", "", {"v0"}, {}, "", kAgent, kNoPath},
    /* 16 */ {"sweep", "Sweep", "", {"sweep"}, {}, "", kAgent, kNoPath},
    /* 17 */ {"gpt-engineer", "GPT Engineer", "", {"gpt-engineer"}, {}, "", kAgent, kNoPath},
    /* 18 */ {"smol-developer", "smol developer", "", {"smol-developer"}, {}, "", kAgent, kNoPath},
    /* 19 */ {"mentat", "Mentat", "", {"mentat"}, {}, "", kAgent, kNoPath},
    /* 20 */ {"pi", "Pi", "", {"pi"}, {}, "", kAgent, kNoPath},
    /* 21 */ {"claude-desktop", "Claude Desktop", "", {}, {"com.anthropic.claudefordesktop", "com.anthropic.claudefordesktop.helper"}, "--VC-"},
    /* 22 */ {"copilot-cli", "GitHub Copilot CLI", "Copilot CLI", {"copilot"}, {}, "US-U-"},
    /* 23 */ {"kimi-code", "Kimi Code CLI", "", {"kimi"}, {}, "US-U-"},
    /* 24 */ {"mistral-vibe", "Mistral Vibe", "", {"vibe"}, {}, "US-U-"},
    /* 25 */ {"codebuddy", "CodeBuddy Code", "", {"codebuddy", "codebuddy-code"}, {}, "US-U-"},
    /* 26 */ {"qwen-code", "Qwen Code", "", {"qwen"}, {}, "US-U-"},
    /* 27 */ {"grok-cli", "grok-cli (grok-dev)", "grok-cli", {"grok"}, {}, "US-U-", kAgent, kNoPath, {}, {}, {}, R"(^v?\d+\.\d+\.\d+$)"},
    /* 28 */ {"codewhale", "Codewhale", "", {"codewhale", "codew"}, {}, "US-U-"},
    /* 29 */ {"hermes-agent", "Hermes Agent", "", {"hermes"}, {}, "US-U-"},
    /* 30 */ {"openhands", "OpenHands", "", {"openhands"}, {}, "US-U-"},
    /* 31 */ {"letta-code", "Letta Code", "", {"letta"}, {}, "US-U-"},
    /* 32 */ {"grok-build", "Grok Build (xAI)", "Grok Build", {"xai-grok-pager"}, {}, "UU-U-", kAgent, false, {}, {}, {".grok/bin/grok"}, R"(^grok \d+\.\d+\.\d+ \([0-9a-f]{7,40}\) \[[a-z]+\]$)"},
    /* 33 */ {"factory-droid", "Factory Droid", "", {"droid"}, {}, "UU-U-"},
    /* 34 */ {"ibm-bob", "IBM Bob Shell", "", {"bob"}, {}, "UU-U-", kAgent, kNoPath},
    /* 35 */ {"qoder", "Qoder CLI", "", {"qodercli", "qoder"}, {}, "UU-U-"},
    /* 36 */ {"tabnine", "Tabnine CLI (OpenCode)", "Tabnine CLI", {"tabnine"}, {}, "UU-U-"},
    /* 37 */ {"antigravity", "Google Antigravity", "", {"Antigravity", "Antigravity Helper", "agy"}, {"com.google.antigravity", "com.google.antigravity.helper"}, "UU---"},
    /* 38 */ {"vscode", "Visual Studio Code", "VS Code", {"code", "code helper"}, {"com.microsoft.VSCode"}, "", kHost},
    /* 39 */ {"amp", "Amp (Sourcegraph)", "Amp", {"amp"}, {}, ""},
    /* 40 */ {"augment", "Augment Code (Auggie CLI)", "Auggie", {"augment", "auggie"}, {}, "UU---"},
    /* 41 */ {"continue", "Continue", "", {"continue"}, {}, ""},
    /* 42 */ {"kiro", "Kiro (AWS)", "Kiro", {"kiro", "kiro-cli"}, {}, "UU---"},
    /* 43 */ {"pearai", "PearAI", "", {"pearai"}, {}, ""},
    /* 44 */ {"trae", "Trae (ByteDance)", "Trae", {"trae"}, {}, "UU---"},
    /* 45 */ {"void", "Void", "", {"void"}, {}, ""},
    /* 46 */ {"zed", "Zed", "", {"zed"}, {}, ""},
    /* 47 */ {"claude-browser-ext", "Claude browser extension", "Claude in Chrome", {"chrome-native-host"}, {}, "", kAgent, kNoPath},
    /* 48 */ {"openclaw", "OpenClaw", "", {"openclaw"}, {"ai.openclaw.mac"}, "--UUU"},
    /* 49 */ {"nanoclaw", "NanoClaw", "", {"ncl"}, {}, "---U-", kAgent, kNoPath},
    /* 50 */ {"open-interpreter", "Open Interpreter", "", {"interpreter"}, {}, "U-U--", kAgent, kNoPath},
    /* 51 */ {"ollama", "Ollama", "", {"ollama"}, {"com.electron.ollama"}, "U--U-", kRuntime},
    /* 52 */ {"lm-studio", "LM Studio", "", {"llmster"}, {"ai.elementlabs.lmstudio"}, "---U-", kRuntime},
    /* 53 */ {"llama-server", "llama.cpp server", "", {"llama-server"}, {}, "---U-", kRuntime},
    /* 54 */ {"jan", "Jan", "", {"jan"}, {"jan.ai.app"}, "---U-", kRuntime, kNoPath},
    /* 55 */ {"docker-model-runner", "Docker Model Runner", "", {"com.docker.llama-server"}, {}, "---U-", kRuntime, kNoPath},
    /* 56 */ {"manus-desktop", "Manus Studio (Manus Desktop)", "Manus", {}, {"im.manus.desktop"}, "I--U-", kRemoteWorker},
  };
  return rows;
}
// clang-format on

constexpr Lane kLaneOrder[] = {kLaneIntentProxy, kLaneIntentHook, kLaneIntentOTel, kLaneObservedES,
                               kLaneTranscript};

std::map<Lane, LaneState> BuildLanes(const RowData& row, std::string_view os) {
  std::map<Lane, LaneState> lanes;
  for (std::size_t i = 0; i < row.lanes.size() && i < std::size(kLaneOrder); ++i) {
    switch (row.lanes[i]) {
      case 'V':
        lanes[kLaneOrder[i]] = {kStatusVerified, {}};
        break;
      case 'C':
        lanes[kLaneOrder[i]] = {kStatusConfigured, {}};
        break;
      case 'U':
        lanes[kLaneOrder[i]] = {kStatusUntested, {}};
        break;
      case 'I':
        lanes[kLaneOrder[i]] = {kStatusImpossible, {}};
        break;
      case 'S':
        lanes[kLaneOrder[i]] =
            harnesslit::On(row.platform, os)
                ? LaneState{kStatusConfigured,
                            "the hook entry is written here; its hook passed the live block probe "
                            "on this operating system"}
                : LaneState{kStatusUntested,
                            "the hook has not passed the live block probe on this operating system"};
        break;
      default:  // '-': the lane does not exist for this row
        break;
    }
  }
  return lanes;
}

// Trims Unicode white space from both ends and lower-cases each code point
// with its simple lower-case mapping. Invalid UTF-8 bytes become U+FFFD, which
// no row's name contains.
std::string TrimLower(std::string_view s) {
  s = textfmt::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    if (n <= 0) {
      r = 0xFFFD;
      n = 1;
    }
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(r), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    p += n;
    left -= n;
  }
  return out;
}

bool EqualsAsciiLower(std::string_view word, std::string_view lowered) {
  if (word.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<Harness> BuildRegistry(std::string_view os) {
  std::vector<Harness> rows;
  rows.reserve(Rows().size());
  for (const RowData& row : Rows()) {
    Harness h;
    h.platform = row.platform;
    h.display_name = row.display_name;
    h.short_name = row.short_name.empty() ? row.display_name : row.short_name;
    h.binaries = row.binaries;
    h.bundle_ids = row.bundle_ids;
    h.ca_env_var = row.ca_env_var;
    h.lanes = BuildLanes(row, os);
    h.no_path_evidence = row.no_path_evidence;
    h.path_suffixes = row.path_suffixes;
    h.version_pattern = row.version_pattern;
    h.otel_service_names = row.otel_service_names;
    h.kind = row.kind;
    rows.push_back(std::move(h));
  }
  return rows;
}

const std::vector<Harness>& Registry() {
  static const std::vector<Harness> rows = BuildRegistry(kBuildOS);
  return rows;
}

const Harness* ByPlatform(std::string_view platform) {
  if (platform.empty()) return nullptr;
  for (const Harness& h : Registry()) {
    if (h.platform == platform) return &h;
  }
  return nullptr;
}

const Harness* ByOTelServiceName(std::string_view service_name) {
  const std::string name = TrimLower(service_name);
  if (name.empty()) return nullptr;
  for (const Harness& h : Registry()) {
    if (EqualsAsciiLower(h.platform, name)) return &h;
    for (std::string_view alias : h.otel_service_names) {
      if (alias == name) return &h;
    }
  }
  return nullptr;
}

std::string PromptName(std::string_view platform) {
  if (platform.empty()) return {};
  const Harness* h = ByPlatform(platform);
  if (h == nullptr) return std::string(platform);
  return std::string(h->short_name.empty() ? h->display_name : h->short_name);
}

}  // namespace tovra::harness
