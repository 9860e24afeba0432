#include "internal/forwardproxy/ua_tool.h"

#include <fmt/format.h>

#include <array>
#include <tuple>
#include <utility>

#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"

namespace tovra::forwardproxy {

namespace {

// Searched in this order; the first text found anywhere wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kUATools = {{
    {"geminicli", "gemini-cli"},     {"kimi-code-cli/", "kimi-code"}, {"mistral-vibe/", "mistral-vibe"},
    {"qwencode/", "qwen-code"},      {"letta-code/", "letta-code"},   {"codewhale/", "codewhale"},
    {"qoder/", "qoder"},             {"claude-code", "claude-code"},  {"claude-ai", "claude-code"},
    {"codex-cli", "codex"},          {"codex/", "codex"},             {"openai-codex", "codex"},
    {"aider", "aider"},              {"gose", "goose"},               {"opencode", "opencode"},
    {"cursor", "cursor"},            {"windsurf", "windsurf"},        {"codeium", "windsurf"},
    {"continue", "continue"},        {"cline", "cline"},              {"copilot", "copilot"},
    {"kiro", "kiro"},                {"zed", "zed"},                  {"roo-code", "roo-code"},
    {"augment", "augment"},          {"void", "void"},                {"pear", "pearai"},
    {"trae", "trae"},                {"devin", "devin"},              {"amp", "amp"},
    {"claude", "claude"},            {"python-httpx", "python-httpx"}, {"python-requests", "python-requests"},
    {"go-http-client", "go-http-client"}, {"node-fetch", "node-fetch"}, {"axios", "axios"},
    {"curl", "curl"},                {"wget", "wget"},
}};

bool Digits(std::string_view s) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ParseToolFromUA(std::string_view ua) {
  if (ua.empty()) return std::nullopt;
  const std::string lower = textfmt::LowerASCII(ua);
  for (const auto& [text, tool] : kUATools) {
    if (lower.find(text) != std::string::npos) return std::string(tool);
  }
  if (lower.size() >= 7 && lower.starts_with("mozilla")) return std::nullopt;
  std::string_view token = textfmt::TrimSpace(ua.substr(0, ua.find('/')));
  if (token.empty() || token.size() > 30 || token.find_first_of(" ()") != std::string_view::npos) return std::nullopt;
  return textfmt::LowerASCII(token);
}

bool ClaudeCodeVersion::AtLeast(const ClaudeCodeVersion& min) const {
  if (!Known()) return false;
  return std::tie(major, minor, patch) >= std::tie(min.major, min.minor, min.patch);
}

std::string ClaudeCodeVersion::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

ClaudeCodeVersion ParseClaudeCodeVersion(std::string_view ua) {
  constexpr std::string_view kPrefix = "claude-cli/";
  if (!ua.starts_with(kPrefix)) return {};
  std::string_view rest = ua.substr(kPrefix.size());
  rest = rest.substr(0, rest.find(' '));
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if (i < 2) {
      if (dot == std::string_view::npos) return {};
      parts[i] = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    } else {
      if (dot != std::string_view::npos) return {};
      parts[i] = rest;
    }
    if (!Digits(parts[i])) return {};
  }
  auto num = [](std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
  };
  return {num(parts[0]), num(parts[1]), num(parts[2])};
}

}  // namespace tovra::forwardproxy
