// The LLM wire on the bodies the proxy tees: ScanRequest and Parse over a
// 1 MiB Anthropic messages request beside RapidJSON's full parse of the same
// bytes, and DecodeResponse over a 4 MiB Anthropic SSE capture.
// Goals: the scanner faster than RapidJSON's parse, Parse within 2x of it,
// DecodeResponse at least 500 MB/s. Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "bench/bench_support.h"
#include "internal/agentdetect/request_scan.h"
#include "internal/json/writer.h"
#include "internal/llmparse/request.h"
#include "internal/llmparse/response.h"

namespace {

using tovra::json::Writer;

std::string Quoted(std::string_view s) {
  Writer w;
  w.String(s);
  return *w.Finish();
}

// A long agent conversation: a system prompt, user turns, assistant turns
// with tool calls and user turns with their results, to about 1 MiB.
const std::string& AnthropicRequest() {
  static const std::string body = [] {
    std::string b = R"({"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,"system":[{"type":"text","text":)";
    b += Quoted("You are Claude Code, an interactive CLI tool that helps users with software engineering tasks. " +
                tovra::bench::SourceBody(8000));
    b += R"(,"cache_control":{"type":"ephemeral"}}],"tools":[)";
    for (int t = 0; t < 20; ++t) {
      if (t) b += ',';
      b += R"({"name":"Tool)" + std::to_string(t) + R"(","description":"does things","input_schema":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]}})";
    }
    b += R"(],"messages":[)";
    int i = 0;
    while (b.size() < (1u << 20) - 20000) {
      if (i) b += ',';
      const std::string id = "toolu_" + std::to_string(i);
      b += R"({"role":"user","content":[{"type":"text","text":"please read file )" + std::to_string(i) + R"("}]},)";
      b += R"({"role":"assistant","content":[{"type":"text","text":"Reading it."},{"type":"tool_use","id":")" + id +
           R"(","name":"Read","input":{"file_path":"/src/file)" + std::to_string(i) + R"(.go","limit":2000}}]},)";
      b += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":)" +
           Quoted(tovra::bench::SourceBody(2500)) + "}]}";
      ++i;
    }
    b += "]}";
    return b;
  }();
  return body;
}

// A streamed answer: message_start, many text deltas, a tool call in
// fragments, the final usage and message_stop, repeated to about 4 MiB as a
// tee of consecutive exchanges would hold.
const std::string& AnthropicSSE() {
  static const std::string body = [] {
    std::string one;
    auto ev = [&](std::string_view type, const std::string& data) {
      one += "event: ";
      one += type;
      one += "\ndata: ";
      one += data;
      one += "\n\n";
    };
    ev("message_start",
       R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"usage":{"input_tokens":2500,"cache_read_input_tokens":90000,"cache_creation_input_tokens":300,"output_tokens":1}}})");
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    for (int i = 0; i < 300; ++i) {
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                                    Quoted("Let me look at the handler in server.go and check the error path " +
                                           std::to_string(i) + ". ") +
                                    "}}");
    }
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
    ev("content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"Edit","input":{}}})");
    for (int i = 0; i < 100; ++i) {
      ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":)" +
                                    Quoted(R"({"old_string":"if (err != 0) {\n\treturn err;\n}", )") + "}}");
    }
    ev("content_block_stop", R"({"type":"content_block_stop","index":1})");
    ev("message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":812}})");
    ev("message_stop", R"({"type":"message_stop"})");
    std::string b;
    while (b.size() < (4u << 20)) b += one;
    return b;
  }();
  return body;
}

void BM_ScanRequest_1MiB(benchmark::State& state) {
  const std::string& body = AnthropicRequest();
  for (auto _ : state) {
    tovra::agentdetect::RequestFacts f = tovra::agentdetect::ScanRequest(body);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScanRequest_1MiB);

void BM_Parse_1MiB(benchmark::State& state) {
  const std::string& body = AnthropicRequest();
  for (auto _ : state) {
    std::optional<tovra::llmparse::ParseResult> r =
        tovra::llmparse::Parse("api.anthropic.com", "/v1/messages", body, "claude-cli/2.0.14");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Parse_1MiB);

void BM_RapidJson_Parse_1MiB(benchmark::State& state) {
  const std::string& body = AnthropicRequest();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(body.data(), body.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RapidJson_Parse_1MiB);

void BM_DecodeResponse_4MiB_SSE(benchmark::State& state) {
  const std::string& body = AnthropicSSE();
  for (auto _ : state) {
    auto r = tovra::llmparse::DecodeResponse(body, "api.anthropic.com", "claude-sonnet-4-5", "POST", "/v1/messages");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeResponse_4MiB_SSE);

}  // namespace

int main(int argc, char** argv) {
  // Keep freed megabyte blocks in the heap, as json_bench does, so both
  // sides are measured in the same steady state.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
