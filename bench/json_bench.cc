// The JSON reader and writer on the inputs the hook path meets: a 1 MiB
// PreToolUse Write call (a source file in tool_input.content), small event
// records one by one, and a batch of 500 events, side by side with RapidJSON
// on the same bytes (goal: faster than it). Our encode is HTML-safe and
// checks UTF-8; RapidJSON's Writer does neither. Run both sides interleaved
// (--benchmark_enable_random_interleaving=true) and compare CPU time.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench/bench_support.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace {

using tovra::json::Writer;
using tovra::json::WriterOptions;

std::string HookPayload() {
  WriterOptions o;
  o.escape_html = false;  // agents write JSON.stringify output
  Writer w(o);
  w.BeginObject();
  w.StringField("session_id", "48aeeeac-c00a-438e-b380-9ea2606c380b");
  w.StringField("transcript_path", "/home/dev/.claude/projects/-home-dev-project/48aeeeac.jsonl");
  w.StringField("cwd", "/home/dev/project");
  w.StringField("permission_mode", "default");
  w.Key("effort");
  w.BeginObject();
  w.StringField("level", "medium");
  w.EndObject();
  w.StringField("model", "claude-opus");
  w.Key("context_window");
  w.BeginObject();
  w.IntField("context_window_size", 1000000);
  w.DoubleField("used_fraction", 0.4375);
  w.EndObject();
  w.StringField("hook_event_name", "PreToolUse");
  w.StringField("tool_name", "Write");
  w.Key("tool_input");
  w.BeginObject();
  w.StringField("file_path", "/home/dev/project/internal/server/handler.go");
  w.StringField("content", tovra::bench::SourceBody(1 << 20));
  w.EndObject();
  w.Key("metadata");
  w.BeginObject();
  w.Key("tags");
  w.BeginArray();
  for (const char* t : {"write", "go", "server", "r\xC3\xA9vision"}) w.String(t);
  w.EndArray();
  w.Key("history");
  w.BeginArray();
  for (int i = 0; i < 32; ++i) {
    w.BeginObject();
    w.IntField("turn", i);
    w.StringField("tool", i % 2 ? "Bash" : "Edit");
    w.BoolField("approved", i % 3 != 0);
    w.DoubleField("ms", 12.5 + i);
    w.Key("extra");
    w.Null();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.StringField("tool_use_id", "toolu_01ABCDEF");
  w.EndObject();
  return *w.Finish();
}

std::vector<std::string> SmallEvents(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    Writer w;
    w.BeginObject();
    w.StringField("event_id", "evt_" + std::to_string(100000 + i));
    w.StringField("type", i % 3 ? "tool_call" : "file_write");
    w.IntField("ts", 1735689600000LL + i);
    w.StringField("agent", "claude-code");
    w.IntField("pid", 4242 + i);
    w.Key("labels");
    w.BeginObject();
    w.StringField("tool", "Bash");
    w.StringField("command", "git status && echo \"done\" > /tmp/x.txt");
    w.StringField("verdict", i % 5 ? "allow" : "deny");
    w.EndObject();
    w.DoubleField("score", 0.125 * (i % 8));
    w.EndObject();
    out.push_back(*w.Finish());
  }
  return out;
}

const std::string& Payload() {
  static const std::string p = HookPayload();
  return p;
}

const std::vector<std::string>& Events() {
  static const std::vector<std::string> e = SmallEvents(1000);
  return e;
}

std::size_t EventBytes() {
  std::size_t n = 0;
  for (const auto& e : Events()) n += e.size();
  return n;
}

void BM_Tovra_ParsePayload(benchmark::State& state) {
  const std::string& p = Payload();
  for (auto _ : state) {
    auto doc = tovra::json::Parse(p);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc->Root().Find("tool_input")->Find("content")->String().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_Tovra_ParsePayload);

void BM_Tovra_EncodePayload(benchmark::State& state) {
  const std::string& p = Payload();
  auto doc = tovra::json::Parse(p);
  std::size_t out = 0;
  for (auto _ : state) {
    auto text = tovra::json::Encode(doc->Root());
    out = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
}
BENCHMARK(BM_Tovra_EncodePayload);

void BM_Tovra_ParseAndReencodePayload(benchmark::State& state) {
  const std::string& p = Payload();
  for (auto _ : state) {
    auto doc = tovra::json::Parse(p);
    auto text = tovra::json::Encode(doc->Root());
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_Tovra_ParseAndReencodePayload);

void BM_RapidJson_ParsePayload(benchmark::State& state) {
  const std::string& p = Payload();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseDefaultFlags>(p.data(), p.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d["tool_input"]["content"].GetStringLength());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_RapidJson_ParsePayload);

// In situ parsing decodes strings into the input buffer; the copy that gives
// it a fresh buffer each round is part of the figure.
void BM_RapidJson_ParseInsituPayload(benchmark::State& state) {
  const std::string& p = Payload();
  std::vector<char> buf(p.size() + 1);
  for (auto _ : state) {
    std::memcpy(buf.data(), p.data(), p.size());
    buf[p.size()] = '\0';
    rapidjson::Document d;
    d.ParseInsitu<rapidjson::kParseDefaultFlags>(buf.data());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d["tool_input"]["content"].GetStringLength());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_RapidJson_ParseInsituPayload);

void BM_RapidJson_EncodePayload(benchmark::State& state) {
  const std::string& p = Payload();
  rapidjson::Document d;
  d.Parse(p.data(), p.size());
  std::size_t out = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    out = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
}
BENCHMARK(BM_RapidJson_EncodePayload);

// The batch the event forwarder sends: one array of 500 event records.
constexpr int kBatchEvents = 500;

const std::string& Batch() {
  static const std::string b = [] {
    std::string out = "[";
    for (const auto& e : SmallEvents(kBatchEvents)) {
      if (out.size() > 1) out += ',';
      out += e;
    }
    out += ']';
    return out;
  }();
  return b;
}

void BM_Tovra_EncodeBatch(benchmark::State& state) {
  const std::string& b = Batch();
  auto doc = tovra::json::Parse(b);
  std::size_t out = 0;
  for (auto _ : state) {
    auto text = tovra::json::Encode(doc->Root());
    out = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchEvents));
}
BENCHMARK(BM_Tovra_EncodeBatch);

void BM_RapidJson_EncodeBatch(benchmark::State& state) {
  const std::string& b = Batch();
  rapidjson::Document d;
  d.Parse(b.data(), b.size());
  std::size_t out = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    out = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchEvents));
}
BENCHMARK(BM_RapidJson_EncodeBatch);

// The same batch written field by field through each library's writer, as
// the daemon's record builders do, with the varying texts made beforehand.
struct BatchFields {
  std::vector<std::string> ids;
  BatchFields() {
    for (int i = 0; i < kBatchEvents; ++i) ids.push_back("evt_" + std::to_string(100000 + i));
  }
};

const BatchFields& Fields() {
  static const BatchFields f;
  return f;
}

constexpr const char* kCommand = "git status && echo \"done\" > /tmp/x.txt";

void BM_Tovra_WriteBatch(benchmark::State& state) {
  const BatchFields& f = Fields();
  std::size_t out = 0;
  for (auto _ : state) {
    Writer w;
    w.BeginArray();
    for (int i = 0; i < kBatchEvents; ++i) {
      w.BeginObject();
      w.StringField("event_id", f.ids[i]);
      w.StringField("type", i % 3 ? "tool_call" : "file_write");
      w.IntField("ts", 1735689600000LL + i);
      w.StringField("agent", "claude-code");
      w.IntField("pid", 4242 + i);
      w.Key("labels");
      w.BeginObject();
      w.StringField("tool", "Bash");
      w.StringField("command", kCommand);
      w.StringField("verdict", i % 5 ? "allow" : "deny");
      w.EndObject();
      w.DoubleField("score", 0.125 * (i % 8));
      w.EndObject();
    }
    w.EndArray();
    auto text = w.Finish();
    out = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchEvents));
}
BENCHMARK(BM_Tovra_WriteBatch);

void BM_RapidJson_WriteBatch(benchmark::State& state) {
  const BatchFields& f = Fields();
  std::size_t out = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (int i = 0; i < kBatchEvents; ++i) {
      w.StartObject();
      w.Key("event_id");
      w.String(f.ids[i].data(), static_cast<rapidjson::SizeType>(f.ids[i].size()));
      w.Key("type");
      w.String(i % 3 ? "tool_call" : "file_write");
      w.Key("ts");
      w.Int64(1735689600000LL + i);
      w.Key("agent");
      w.String("claude-code");
      w.Key("pid");
      w.Int(4242 + i);
      w.Key("labels");
      w.StartObject();
      w.Key("tool");
      w.String("Bash");
      w.Key("command");
      w.String(kCommand);
      w.Key("verdict");
      w.String(i % 5 ? "allow" : "deny");
      w.EndObject();
      w.Key("score");
      w.Double(0.125 * (i % 8));
      w.EndObject();
    }
    w.EndArray();
    out = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchEvents));
}
BENCHMARK(BM_RapidJson_WriteBatch);

void BM_Tovra_ParseEvents(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& e : Events()) {
      auto doc = tovra::json::Parse(e);
      benchmark::DoNotOptimize(doc->Root().size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * EventBytes()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Events().size()));
}
BENCHMARK(BM_Tovra_ParseEvents);

void BM_Tovra_ParseAndReencodeEvents(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& e : Events()) {
      auto doc = tovra::json::Parse(e);
      auto text = tovra::json::Encode(doc->Root());
      benchmark::DoNotOptimize(text->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * EventBytes()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Events().size()));
}
BENCHMARK(BM_Tovra_ParseAndReencodeEvents);

void BM_RapidJson_ParseEvents(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& e : Events()) {
      rapidjson::Document d;
      d.Parse(e.data(), e.size());
      benchmark::DoNotOptimize(d.MemberCount());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * EventBytes()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Events().size()));
}
BENCHMARK(BM_RapidJson_ParseEvents);

}  // namespace

int main(int argc, char** argv) {
  // glibc returns freed megabyte blocks to the kernel and maps new ones, so a
  // loop of 1 MiB documents measures page zeroing more than parsing; keeping
  // them in the heap gives both libraries the same steady state. Pass
  // --default-malloc to measure with glibc's own settings.
  bool tune = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--default-malloc") {
      tune = false;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (tune) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
