// The taxonomy on its two paths: the "frameworks" label of an event served
// from the label cache, beside a plain std::unordered_map<std::string,
// std::string> find of the same key (the floor; goal: within 2x); and the
// one decoding of the two embedded technique index files into their records
// with our JSON reader, beside RapidJSON decoding the same bytes into the
// same records (goal: within 2x). Run both sides interleaved
// (--benchmark_enable_random_interleaving=true) and compare CPU time.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "platform/packages/taxonomy/index.h"
#include "platform/packages/taxonomy/resolve.h"

namespace {

using namespace tovra::taxonomy;

constexpr std::string_view kKey = "destructive-command";

void BM_LabelValueCached(benchmark::State& state) {
  std::string text;
  if (!LabelValue(kKey, &text)) state.SkipWithError("no label");
  for (auto _ : state) {
    bool ok = LabelValue(kKey, &text);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_LabelValueCached);

void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<std::string, std::string> m;
  std::string label;
  LabelValue(kKey, &label);
  for (const auto& id : {"credential_read", "divergence", "persistence", "security-bypass"}) m[id] = label;
  m[std::string(kKey)] = label;
  std::string text;
  for (auto _ : state) {
    auto it = m.find(std::string(kKey));
    bool ok = it != m.end();
    if (ok) text = it->second;
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_UnorderedMapFind);

void BM_DecodeIndexOurs(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : EmbeddedIndexFiles()) {
      auto idx = DecodeIndex(f.bytes);
      if (!idx) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(idx->techniques.data());
      bytes += f.bytes.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecodeIndexOurs);

std::string Str(const rapidjson::Value& o, const char* key) {
  auto it = o.FindMember(key);
  if (it == o.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool Flag(const rapidjson::Value& o, const char* key) {
  auto it = o.FindMember(key);
  return it != o.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

void BM_DecodeIndexRapidJson(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : EmbeddedIndexFiles()) {
      rapidjson::Document d;
      d.Parse(f.bytes.data(), f.bytes.size());
      if (d.HasParseError() || !d.IsObject()) state.SkipWithError("rapidjson parse error");
      Index idx;
      idx.framework = Str(d, "framework");
      idx.domain = Str(d, "domain");
      idx.version = Str(d, "version");
      idx.source = Str(d, "source");
      for (const auto& t : d["tactics"].GetArray()) {
        idx.tactics.push_back({Str(t, "id"), Str(t, "name"), Str(t, "shortname")});
      }
      const auto& techs = d["techniques"].GetArray();
      idx.techniques.reserve(techs.Size());
      for (const auto& t : techs) {
        IndexTechnique it;
        it.id = Str(t, "id");
        it.name = Str(t, "name");
        for (const auto& ta : t["tactics"].GetArray()) it.tactics.emplace_back(ta.GetString(), ta.GetStringLength());
        it.url = Str(t, "url");
        it.revoked = Flag(t, "revoked");
        it.deprecated = Flag(t, "deprecated");
        it.replaced_by = Str(t, "replaced_by");
        idx.techniques.push_back(std::move(it));
      }
      idx.BuildLookups();
      benchmark::DoNotOptimize(idx.techniques.data());
      bytes += f.bytes.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecodeIndexRapidJson);

}  // namespace

BENCHMARK_MAIN();
