#include "internal/llmparse/usage.h"

#include <cmath>

#include "internal/llmparse/hosts.h"
#include "internal/llmparse/wire.h"
#include "internal/textfmt/space.h"

namespace tovra::llmparse {

namespace {

constexpr double kMaxExactCount = 9007199254740992.0;  // 2^53

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

bool IsAnthropicHost(std::string_view h) {
  return h == hosts::kAnthropicAPI || (h.size() > hosts::kAnthropicAPI.size() && h.ends_with(hosts::kAnthropicAPI) &&
                                       h[h.size() - hosts::kAnthropicAPI.size() - 1] == '.');
}

bool IsVertexHost(std::string_view h) {
  return h == hosts::kVertexAI || (h.size() > hosts::kVertexAI.size() && h.ends_with(hosts::kVertexAI) &&
                                   h[h.size() - hosts::kVertexAI.size() - 1] == '-');
}

// A count member of a usage object decoded as a record: absent or null reads 0;
// anything but an integer fails.
bool IntMember(const json::Value& obj, std::string_view name, std::int64_t* out) {
  std::optional<json::Value> v = wire::Member(obj, name);
  if (!v) return true;
  if (!v->IsNumber()) return false;
  Result<std::int64_t> n = v->Int64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool DetailMember(const json::Value& obj, std::string_view details, std::string_view name, std::int64_t* out) {
  std::optional<json::Value> d = wire::Member(obj, details);
  if (!d) return true;
  if (!d->IsObject()) return false;
  return IntMember(*d, name, out);
}

}  // namespace

std::string NormHost(std::string_view host) {
  std::string h = Lower(host);
  std::size_t colon = h.rfind(':');
  if (colon != std::string::npos && colon + 1 < h.size()) {
    bool digits = true;
    for (std::size_t i = colon + 1; i < h.size(); ++i) digits = digits && h[i] >= '0' && h[i] <= '9';
    if (digits) h.resize(colon);
  }
  return h;
}

bool IsBedrockRuntime(std::string_view h) { return Contains(h, "bedrock") && h.ends_with(hosts::kAWSSuffix); }

ResponseFormat FormatOf(std::string_view host_in, std::string_view path_in) {
  const std::string path = Lower(path_in);
  const std::string host = NormHost(host_in);
  if (Contains(path, "/v1/responses") || Contains(path, "/backend-api/codex/responses")) {
    return ResponseFormat::kOpenAIResponses;
  }
  if (Contains(path, ":streamgeneratecontent") || Contains(path, ":generatecontent")) return ResponseFormat::kGemini;
  if (Contains(path, "/chat/completions")) return ResponseFormat::kOpenAIChat;
  if (Contains(path, "/v1/messages") || Contains(path, ":streamrawpredict") || Contains(path, ":rawpredict") ||
      Contains(path, "/invoke-with-response-stream")) {
    return ResponseFormat::kAnthropicMessages;
  }
  if (IsAnthropicHost(host) || host == hosts::kClaudeWebApp || IsBedrockRuntime(host)) {
    return ResponseFormat::kAnthropicMessages;
  }
  if (host == hosts::kGeminiAPI || host == hosts::kCodeAssist || host == hosts::kCodeAssistAutopush) {
    return ResponseFormat::kGemini;
  }
  return ResponseFormat::kUnknown;
}

UsageRule RuleFor(ResponseFormat format, std::string_view host_in) {
  const std::string host = NormHost(host_in);
  switch (format) {
    case ResponseFormat::kAnthropicMessages:
      if (IsAnthropicHost(host) || IsBedrockRuntime(host) || IsVertexHost(host)) return UsageRule::kAnthropic;
      return UsageRule::kNone;
    case ResponseFormat::kGemini:
      if (host == hosts::kGeminiAPI || IsVertexHost(host) || host == hosts::kCodeAssist ||
          host == hosts::kCodeAssistAutopush) {
        return UsageRule::kGoogle;
      }
      return UsageRule::kNone;
    case ResponseFormat::kOpenAIChat:
      if (host == hosts::kXAIAPI) return UsageRule::kXAI;
      if (host == hosts::kOpenAIAPI) return UsageRule::kOpenAI;
      return UsageRule::kNone;
    case ResponseFormat::kOpenAIResponses:
      if (host == hosts::kOpenAIAPI) return UsageRule::kOpenAI;
      return UsageRule::kNone;
    case ResponseFormat::kUnknown:
      break;
  }
  return UsageRule::kNone;
}

std::pair<std::string_view, std::optional<DecodedEvent>> UsageState::Outcome(UsageRule rule,
                                                                             std::string_view model) const {
  if (!seen) return {"", std::nullopt};
  if (rule == UsageRule::kNone) return {kUsageSemanticsUnknown, std::nullopt};
  if (bad) return {kUsageInconsistent, std::nullopt};
  if (!terminal) return {errored ? kUsageProviderFailed : kUsageStreamIncomplete, std::nullopt};
  if (counts.input <= 0 && counts.cache_read <= 0 && counts.cache_creation <= 0 && counts.output <= 0 &&
      counts.reasoning <= 0) {
    return {"", std::nullopt};
  }
  DecodedEvent ev;
  ev.kind = "usage";
  ev.model = std::string(model);
  ev.input_tokens = counts.input;
  ev.cache_read_input_tokens = counts.cache_read;
  ev.cache_creation_input_tokens = counts.cache_creation;
  ev.output_tokens = counts.output;
  ev.reasoning_output_tokens = counts.reasoning;
  return {"", std::move(ev)};
}

void AnthropicUsage::Apply(const json::Value& usage, bool delta) {
  auto read = [&](const json::Value& obj, std::string_view name, std::int64_t* out) {
    std::optional<json::Value> v = obj.FindExact(name);
    if (!v || v->IsNull()) return;
    if (!v->IsNumber()) {
      bad = true;
      return;
    }
    Result<double> d = v->Double();
    if (!d || *d < 0 || std::floor(*d) != *d || *d > kMaxExactCount) {
      bad = true;
      return;
    }
    *out = static_cast<std::int64_t>(*d);
  };
  if (!usage.IsObject()) return;
  read(usage, "input_tokens", &counts.input);
  read(usage, "cache_read_input_tokens", &counts.cache_read);
  read(usage, "cache_creation_input_tokens", &counts.cache_creation);
  if (delta) {
    read(usage, "output_tokens", &counts.output);
    if (std::optional<json::Value> d = usage.FindExact("output_tokens_details"); d && d->IsObject()) {
      read(*d, "thinking_tokens", &counts.reasoning);
    }
  }
}

std::optional<UsageCounts> OpenAIChatCounts(const json::Value& usage, UsageRule rule) {
  if (!usage.IsObject()) return std::nullopt;
  std::int64_t prompt = 0, completion = 0, cached = 0, reasoning = 0;
  if (!IntMember(usage, "prompt_tokens", &prompt) || !IntMember(usage, "completion_tokens", &completion) ||
      !DetailMember(usage, "prompt_tokens_details", "cached_tokens", &cached) ||
      !DetailMember(usage, "completion_tokens_details", "reasoning_tokens", &reasoning)) {
    return std::nullopt;
  }
  if (prompt < 0 || completion < 0 || cached < 0 || reasoning < 0 || cached > prompt) return std::nullopt;
  if (rule == UsageRule::kXAI) return UsageCounts{prompt - cached, cached, 0, completion + reasoning, reasoning};
  if (reasoning > completion) return std::nullopt;
  return UsageCounts{prompt - cached, cached, 0, completion, reasoning};
}

std::optional<UsageCounts> OpenAIResponsesCounts(const json::Value& usage) {
  if (!usage.IsObject()) return std::nullopt;
  std::int64_t input = 0, output = 0, cached = 0, reasoning = 0;
  if (!IntMember(usage, "input_tokens", &input) || !IntMember(usage, "output_tokens", &output) ||
      !DetailMember(usage, "input_tokens_details", "cached_tokens", &cached) ||
      !DetailMember(usage, "output_tokens_details", "reasoning_tokens", &reasoning)) {
    return std::nullopt;
  }
  if (input < 0 || output < 0 || cached < 0 || reasoning < 0 || cached > input || reasoning > output) {
    return std::nullopt;
  }
  return UsageCounts{input - cached, cached, 0, output, reasoning};
}

std::vector<std::string_view> SplitLines(std::string_view body) {
  std::vector<std::string_view> out;
  ForEachLine(body, [&](std::string_view line) { out.push_back(line); });
  return out;
}

namespace {

struct OpenAIStream {
  UsageState st;
  bool finished = false;
  std::optional<UsageCounts> last_consistent;
  std::string model;
};

void ReadChatChunk(const json::Value& v, UsageRule rule, OpenAIStream* s) {
  if (!v.IsObject()) return;
  std::string object, model;
  std::optional<json::Value> choices;
  if (!wire::Str(v, "object", &object) || !wire::Str(v, "model", &model) || !wire::List(v, "choices", &choices)) {
    return;
  }
  std::vector<std::string> finish;
  if (choices) {
    for (json::Value c : choices->Elements()) {
      std::string fr;
      if (!c.IsNull() && (!c.IsObject() || !wire::Str(c, "finish_reason", &fr))) return;
      finish.push_back(std::move(fr));
    }
  }
  if (std::optional<json::Value> err = v.Find("error"); err && !err->IsNull()) {
    s->st.errored = true;
    return;
  }
  if (object != "chat.completion.chunk") return;
  if (s->model.empty() && !model.empty()) s->model = model;
  for (const std::string& fr : finish) {
    if (!fr.empty()) s->finished = true;
  }
  std::optional<json::Value> usage = v.Find("usage");
  if (!usage) return;
  s->st.seen = true;
  if (usage->IsNull()) return;
  std::optional<UsageCounts> counts = OpenAIChatCounts(*usage, rule);
  if (!counts) {
    s->st.bad = true;
    return;
  }
  s->last_consistent = *counts;
  if (rule != UsageRule::kXAI) s->st.terminal = true;
}

void ReadResponsesEvent(const json::Value& v, OpenAIStream* s) {
  if (!v.IsObject()) return;
  std::string type;
  std::optional<json::Value> response;
  if (!wire::Str(v, "type", &type) || !wire::Obj(v, "response", &response)) return;
  std::string model;
  if (response && !wire::Str(*response, "model", &model)) return;
  if (type == "error") {
    s->st.errored = true;
    return;
  }
  if (!response || !type.starts_with("response.")) return;
  if (s->model.empty() && !model.empty()) s->model = model;
  s->st.seen = true;
  if (type != "response.completed" && type != "response.incomplete" && type != "response.failed") return;
  std::optional<json::Value> usage = wire::Member(*response, "usage");
  if (!usage) {
    if (type == "response.failed") s->st.errored = true;
    return;
  }
  std::optional<UsageCounts> counts = OpenAIResponsesCounts(*usage);
  if (!counts) {
    s->st.bad = true;
    return;
  }
  s->st.counts = *counts;
  s->st.terminal = true;
}

}  // namespace

std::pair<std::vector<DecodedEvent>, std::string_view> DecodeOpenAISSE(std::string_view body, ResponseFormat format,
                                                                       UsageRule rule, std::string_view model) {
  OpenAIStream s;
  s.model = std::string(model);
  ForEachLine(body, [&](std::string_view line) {
    if (line.size() < 6 || !line.starts_with("data: ")) return;
    std::string_view payload = textfmt::TrimSpace(line.substr(6));
    if (payload == "[DONE]") {
      s.finished = true;
      return;
    }
    Result<json::Document> doc = wire::ParseBody(payload);
    if (!doc) return;
    if (format == ResponseFormat::kOpenAIResponses) {
      ReadResponsesEvent(doc->Root(), &s);
    } else {
      ReadChatChunk(doc->Root(), rule, &s);
    }
  });
  if (format != ResponseFormat::kOpenAIResponses) {
    if (rule == UsageRule::kXAI) {
      const UsageCounts c = s.last_consistent.value_or(UsageCounts{});
      s.st.terminal = s.finished && s.last_consistent &&
                      (c.input > 0 || c.cache_read > 0 || c.cache_creation > 0 || c.output > 0 || c.reasoning > 0);
    }
    s.st.counts = s.last_consistent.value_or(UsageCounts{});
  }
  auto [name, item] = s.st.Outcome(rule, s.model);
  std::vector<DecodedEvent> items;
  if (item) {
    items.push_back(std::move(*item));
    return {std::move(items), ""};
  }
  return {std::move(items), name};
}

}  // namespace tovra::llmparse
