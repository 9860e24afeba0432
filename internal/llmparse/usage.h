// Usage accounting: the response format of an exchange, the usage semantics
// each provider host follows, the token counts of the providers' usage
// objects, and whether a response's usage can be trusted (or why not).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/document.h"
#include "internal/llmparse/types.h"

namespace tovra::llmparse {

// Outcome names; the empty name means usage recorded or none to record.
inline constexpr std::string_view kUsageSemanticsUnknown = "usage_semantics_unknown";
inline constexpr std::string_view kUsageInconsistent = "usage_inconsistent";
inline constexpr std::string_view kUsageProviderFailed = "usage_provider_failed";
inline constexpr std::string_view kUsageStreamIncomplete = "usage_stream_incomplete";

enum class ResponseFormat { kUnknown, kAnthropicMessages, kGemini, kOpenAIChat, kOpenAIResponses };
enum class UsageRule { kNone, kAnthropic, kOpenAI, kXAI, kGoogle };

// The host lower-cased, without a numeric port.
std::string NormHost(std::string_view host);
bool IsBedrockRuntime(std::string_view norm_host);
ResponseFormat FormatOf(std::string_view host, std::string_view path);
UsageRule RuleFor(ResponseFormat format, std::string_view host);

struct UsageCounts {
  std::int64_t input = 0, cache_read = 0, cache_creation = 0, output = 0, reasoning = 0;
};

struct UsageState {
  bool seen = false;
  bool terminal = false;
  bool bad = false;
  bool errored = false;
  UsageCounts counts;

  // The outcome name and, when usage is recorded, its item.
  std::pair<std::string_view, std::optional<DecodedEvent>> Outcome(UsageRule rule, std::string_view model) const;
};

// Anthropic usage objects of message_start (delta false) and message_delta.
struct AnthropicUsage {
  UsageCounts counts;
  bool bad = false;
  void Apply(const json::Value& usage, bool delta);
};

// The five counts of an OpenAI chat usage object under a rule, or nullopt
// when it does not read or its counts contradict each other.
std::optional<UsageCounts> OpenAIChatCounts(const json::Value& usage, UsageRule rule);
std::optional<UsageCounts> OpenAIResponsesCounts(const json::Value& usage);

// The usage item (at most one) of an OpenAI chat or Responses SSE body.
std::pair<std::vector<DecodedEvent>, std::string_view> DecodeOpenAISSE(std::string_view body, ResponseFormat format,
                                                                       UsageRule rule, std::string_view model);

// Lines split at '\n', a '\r' before it dropped; a last piece without '\n'
// counts when non-empty.
std::vector<std::string_view> SplitLines(std::string_view body);

// The same lines handed to f one at a time.
template <class F>
void ForEachLine(std::string_view body, F&& f) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      f(body.substr(start));
      return;
    }
    std::size_t end = nl;
    if (end > start && body[end - 1] == '\r') --end;
    f(body.substr(start, end - start));
    start = nl + 1;
  }
}

}  // namespace tovra::llmparse
