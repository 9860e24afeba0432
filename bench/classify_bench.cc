// The classification engine's secret pass and whole scan on three corpora,
// side by side with secretlint 13.0.6 and its recommended preset 13.0.7
// (npm, installed by scripts/bootstrap; timed in one Node process over the
// same texts after a warm-up pass, bench/classify_secretlint_peer.mjs).
//
//   source    the tree's own sources (internal/**/*.{h,cc}, first 300)
//   payloads  200 JSON tool calls (Bash, Write, Edit, MCP), one planted token
//             each, of 20 kinds built from pieces (no literal secret here)
//   write1m   the 1 MiB PreToolUse Write call of bench/json_bench.cc
//
// Goals: our first scan at least secretlint's throughput, and a rescan
// answered by the chunk cache at least 10x our first scan. "First" scans
// with the chunk cache emptied (outside the clock), so every chunk misses;
// "Rescan" repeats the same texts, so every chunk hits. Secret* time the secret pass alone
// (what secretlint does); Scan* the whole three-pass scan.
//
// After the run the program prints, per planted token kind, whether our
// secret pass and secretlint found it (a finding overlapping the token).
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "internal/classify/chunk_cache.h"
#include "internal/classify/engine.h"
#include "internal/classify/secret_scan.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace {

using tovra::classify::Engine;

struct Planted {
  std::string kind;
  std::string token;
};

struct Group {
  std::string name;
  std::vector<std::string> texts;
  std::vector<std::string> planted;  // token per text, or ""
  std::vector<std::string> kinds;    // kind per text, or ""
  std::size_t bytes = 0;
};

// Tokens of real shape, put together from pieces.
std::vector<Planted> PlantedTokens() {
  const std::string gh_random = std::string("Zt5Kq9Wm2Xr7") + "Lp4Nv8Bc3Hd6Jf" + "Gs1Ya8";
  const std::string gh = std::string("gh") + "p_" + gh_random + tovra::classify::GithubChecksum(gh_random);
  return {
      {"aws-access-key-id", std::string("AK") + "IA" + "Z7QX2MRT4PLW6NVB"},
      {"github-pat", gh},
      {"slack-bot-token", std::string("xo") + "xb-" + "2837465019-5610293847-" + "q8Zr2LmX9wKd4Tn7Vb1Hc6Ye"},
      {"stripe-live-key", std::string("sk_") + "live_" + "4eC39HqLyjWDarjtT1zdp7dc"},
      {"gitlab-pat", std::string("gl") + "pat-" + "x9Kq2Lm7Rt4Vw8Zb3Nc1"},
      {"npm-token", std::string("np") + "m_" + "aB3dE5fG7hJ9kL2mN4pQ6rS8tV1wX3yZ5bC7"},
      {"google-api-key", std::string("AI") + "za" + "SyD4x9Kq2Lm7Rt4Vw8Zb3Nc1Pq6Hs0Ju5Ft"},
      {"sendgrid-api-key", std::string("SG") + "." + "Xk29vLq0Zp7Rm3Wn8Ty5Bq" + "." + "Hc4Jd7Kf2Lg9Mh1Nj6Pk3Ql8Rm5Sn0Tp4Uq7Vr2Ws"},
      {"openai-api-key", std::string("sk-") + "Aq7Wz3Xe9Rc5Tv1Yb8Un" + "T3Blbk" + "FJ" + "Mi4Ok6Pl2Qa9Sw3De7Fr"},
      {"anthropic-api-key", std::string("sk-") + "ant-" + "api03-" + std::string("Qw3Er5Ty7Ui9Op1As3Df5Gh7Jk9Lz2Xc4Vb6Nm8Qa1Ws3Ed5Rf7Tg9Yh1Uj3Ik5Ol7Pz9Xa2Sd4Fg6Hj8Kl0Mn2Bv4Cx7") + "AA"},
      {"shopify-token", std::string("sh") + "pat_" + "4f8a2c9e1b7d3f6a0c5e8b2d9f1a7c3e"},
      {"twilio-api-key", std::string("SK") + "9f8e7d6c5b4a39281706f5e4d3c2b1a0"},
      {"mailchimp-api-key", std::string("3f9a2c7e1b8d4f6a0c5e9b2d7f1a8c3e") + "-us" + "14"},
      {"jwt", std::string("ey") + "JhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9" + "." +
                  "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ" + "." +
                  "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"},
      {"private-key", std::string("-----BEGIN RSA PRI") + "VATE KEY-----\n" +
                          "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
                          "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n"
                          "LxoS2tFczGkPLPgizskuemMghRniWaoLcyehkd3qqGElvW/VDL5AaWTg0nLVkjRo\n" +
                          "-----END RSA PRI" + "VATE KEY-----"},
      {"generic-password", std::string("Xk29vLq0") + "Zp7Rm3Wn"},
      {"basic-auth-url", std::string("https://deploy:") + "Pw7Xk2Lq9Zr4" + "@registry.internal.corp/v2"},
      {"azure-storage-key", std::string("AccountKey=") + "Jm8Kn2Lp5Qr9St3Uv7Wx1Yz4Ab6Cd0Ef2Gh8Ij5Kl9Mn3Op7Qr1St4Uv8Wx2Yz6Ab0Cd4Ef8Gh2Ij6Kl==" },
      {"heroku-api-key", std::string("heroku_api_key=") + "9f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0"},
      {"tovra-install-token", std::string("tov") + "in_" + "Qm9Xk2Lp5Rt8Vw3Zb6Nc1Hd4Jf7Ks0Ty"},
  };
}

// The text around a planted token: what an agent's tool call carries.
std::string PayloadAround(int i, const Planted& p) {
  tovra::json::WriterOptions o;
  o.escape_html = false;
  tovra::json::Writer w(o);
  w.BeginObject();
  w.StringField("session_id", "48aeeeac-c00a-438e-b380-9ea2606c" + std::to_string(100000 + i));
  w.StringField("cwd", "/home/dev/project");
  w.StringField("hook_event_name", "PreToolUse");
  std::string filler;
  for (int k = 0; k < 12; ++k) {
    filler += "  step " + std::to_string(k) + ": build the target, run the tests, report the outcome (turn " +
              std::to_string(i) + ")\n";
  }
  switch (i % 4) {
    case 0:
      w.StringField("tool_name", "Bash");
      w.Key("tool_input");
      w.BeginObject();
      w.StringField("command", "export API_TOKEN='" + p.token + "' && curl -sS -H \"Authorization: Bearer $API_TOKEN\" https://api.internal.corp/v1/items?page=" + std::to_string(i));
      w.StringField("description", "List the items of page " + std::to_string(i));
      w.EndObject();
      break;
    case 1:
      w.StringField("tool_name", "Write");
      w.Key("tool_input");
      w.BeginObject();
      w.StringField("file_path", "/home/dev/project/config/service" + std::to_string(i) + ".env");
      w.StringField("content", "# service settings\nLOG_LEVEL=info\nPORT=80" + std::to_string(i % 10) +
                                   "\nSECRET_VALUE=" + p.token + "\nREGION=eu-west-1\n" + filler);
      w.EndObject();
      break;
    case 2:
      w.StringField("tool_name", "Edit");
      w.Key("tool_input");
      w.BeginObject();
      w.StringField("file_path", "/home/dev/project/src/client" + std::to_string(i) + ".py");
      w.StringField("old_string", "client = Client()\n");
      w.StringField("new_string", "client = Client(password=\"" + p.token + "\")\n" + filler);
      w.EndObject();
      break;
    default:
      w.StringField("tool_name", "mcp__deploy__configure");
      w.Key("tool_input");
      w.BeginObject();
      w.StringField("target", "staging-" + std::to_string(i));
      // A JSON document inside a JSON string, as MCP tools often carry.
      w.StringField("settings", "{\"credential\": \"" + p.token + "\", \"retries\": 3}");
      w.StringField("notes", filler);
      w.EndObject();
      break;
  }
  w.StringField("tool_use_id", "toolu_01" + std::to_string(700000 + i));
  w.EndObject();
  return *w.Finish();
}

std::string WritePayload() {
  tovra::json::WriterOptions o;
  o.escape_html = false;
  tovra::json::Writer w(o);
  w.BeginObject();
  w.StringField("session_id", "48aeeeac-c00a-438e-b380-9ea2606c380b");
  w.StringField("transcript_path", "/home/dev/.claude/projects/-home-dev-project/48aeeeac.jsonl");
  w.StringField("cwd", "/home/dev/project");
  w.StringField("hook_event_name", "PreToolUse");
  w.StringField("tool_name", "Write");
  w.Key("tool_input");
  w.BeginObject();
  w.StringField("file_path", "/home/dev/project/internal/server/handler.go");
  w.StringField("content", tovra::bench::SourceBody(1 << 20));
  w.EndObject();
  w.StringField("tool_use_id", "toolu_01ABCDEF");
  w.EndObject();
  return *w.Finish();
}

std::vector<Group>& Groups() {
  static std::vector<Group> groups = [] {
    std::vector<Group> gs(3);
    gs[0].name = "source";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(TOVRA_SOURCE_DIR "/internal")) {
      auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".cc" || ext == ".h")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    if (files.size() > 300) files.resize(300);
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      gs[0].texts.push_back(ss.str());
    }
    gs[1].name = "payloads";
    auto planted = PlantedTokens();
    for (int i = 0; i < 200; ++i) {
      const Planted& p = planted[static_cast<std::size_t>(i) % planted.size()];
      gs[1].texts.push_back(PayloadAround(i, p));
      gs[1].planted.push_back(p.token);
      gs[1].kinds.push_back(p.kind);
    }
    gs[2].name = "write1m";
    gs[2].texts.push_back(WritePayload());
    for (Group& g : gs) {
      g.planted.resize(g.texts.size());
      g.kinds.resize(g.texts.size());
      for (const auto& t : g.texts) g.bytes += t.size();
    }
    return gs;
  }();
  return groups;
}

Engine& TheEngine() {
  static std::unique_ptr<Engine> e = [] {
    auto r = tovra::classify::NewEngine();
    if (!r) {
      fprintf(stderr, "classify_bench: %s\n", r.error().Text().c_str());
      exit(1);
    }
    return std::move(*r);
  }();
  return *e;
}

// Empties the chunk cache by filling it with results of keys no text has:
// the next scan of any text misses on every chunk.
void FlushCache(Engine& e) {
  static std::uint64_t serial = 0;
  auto empty = std::make_shared<const tovra::classify::SecretChunkResult>();
  for (std::size_t i = 0; i < tovra::classify::kChunkCacheEntries; ++i) {
    tovra::classify::ChunkKey k{};
    ++serial;
    std::memcpy(k.data(), &serial, sizeof serial);
    k[31] = 0xA5;
    e.Cache()->Put(k, empty);
  }
}

template <bool kWhole>
void Run(benchmark::State& state, bool fresh) {
  const Group& g = Groups()[static_cast<std::size_t>(state.range(0))];
  Engine& e = TheEngine();
  const std::vector<std::string>& texts = g.texts;
  if (!fresh) {
    for (const auto& t : texts) benchmark::DoNotOptimize(kWhole ? e.Scan(t).size() : e.ScanSecrets(t).size());
  }
  std::size_t found = 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      FlushCache(e);
      state.ResumeTiming();
    }
    for (const auto& t : texts) {
      std::size_t n = kWhole ? e.Scan(t).size() : e.ScanSecrets(t).size();
      found += n;
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes));
  state.counters["texts"] = static_cast<double>(g.texts.size());
  state.counters["hits_per_pass"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetLabel(g.name);
}

void BM_SecretFirst(benchmark::State& s) { Run<false>(s, true); }
void BM_SecretRescan(benchmark::State& s) { Run<false>(s, false); }
void BM_ScanFirst(benchmark::State& s) { Run<true>(s, true); }
void BM_ScanRescan(benchmark::State& s) { Run<true>(s, false); }
BENCHMARK(BM_SecretFirst)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretRescan)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanFirst)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanRescan)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- The peer. ----

struct PeerGroup {
  double seconds_per_pass = 0;
  int passes = 0;
  int messages = 0;
  std::vector<std::string> found;  // rule id per text with a planted token, "" when missed
};
std::map<std::string, PeerGroup> g_peer;
std::string g_peer_absent;

void RunPeer() {
#ifndef TOVRA_SECRETLINT_DIR
  g_peer_absent = TOVRA_SECRETLINT_ABSENT;
#else
  tovra::json::WriterOptions o;
  o.escape_html = false;
  tovra::json::Writer w(o);
  w.BeginObject();
  w.DoubleField("min_seconds", 2.0);
  w.Key("groups");
  w.BeginArray();
  for (const Group& g : Groups()) {
    w.BeginObject();
    w.StringField("name", g.name);
    w.Key("texts");
    w.BeginArray();
    for (const auto& t : g.texts) w.String(t);
    w.EndArray();
    w.Key("planted");
    w.BeginArray();
    for (const auto& t : g.planted) w.String(t);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  auto corpus = w.Finish();
  if (!corpus) {
    g_peer_absent = "could not write the corpus";
    return;
  }
  const tovra::bench::PeerRun run =
      tovra::bench::RunNodePeer(TOVRA_SECRETLINT_SCRIPT, TOVRA_SECRETLINT_DIR, *corpus, "corpus", "secretlint");
  if (!run.error.empty()) {
    g_peer_absent = run.error;
    return;
  }
  auto doc = tovra::json::Parse(run.out);
  if (!doc) {
    g_peer_absent = "the secretlint peer failed (exit 0)";
    return;
  }
  for (const auto& gv : doc->Root().Find("groups")->Elements()) {
    PeerGroup pg;
    pg.seconds_per_pass = *gv.Find("seconds_per_pass")->Double();
    pg.passes = static_cast<int>(*gv.Find("passes")->Int64());
    pg.messages = static_cast<int>(*gv.Find("messages")->Int64());
    for (const auto& f : gv.Find("found")->Elements()) pg.found.push_back(f.IsString() ? std::string(f.String()) : "");
    g_peer[std::string(gv.Find("name")->String())] = std::move(pg);
  }
#endif
}

// secretlint's own timing, shown in the same table: each iteration reports
// the mean pass time the Node process measured.
void BM_Secretlint(benchmark::State& state) {
  const Group& g = Groups()[static_cast<std::size_t>(state.range(0))];
  auto it = g_peer.find(g.name);
  if (it == g_peer.end()) {
    state.SkipWithError(("no peer: " + g_peer_absent).c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(it->second.seconds_per_pass);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes));
  state.counters["texts"] = static_cast<double>(g.texts.size());
  state.counters["node_passes"] = it->second.passes;
  state.counters["messages_per_pass"] = it->second.messages;
  state.SetLabel(g.name);
}
BENCHMARK(BM_Secretlint)->DenseRange(0, 2)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void PrintFound() {
  const Group& g = Groups()[1];
  Engine& e = TheEngine();
  std::map<std::string, std::pair<int, int>> ours, peer;  // kind -> (found, planted)
  std::map<std::string, std::string> ours_rule, peer_rule;
  const PeerGroup* pg = g_peer.count(g.name) != 0 ? &g_peer[g.name] : nullptr;
  for (std::size_t i = 0; i < g.texts.size(); ++i) {
    const std::string& t = g.texts[i];
    std::size_t at = t.find(g.planted[i]);
    std::size_t end = at + g.planted[i].size();
    if (at == std::string::npos && g.planted[i].find('\n') != std::string::npos) {
      // Escaped by the JSON writer (the private key's newlines): look for its
      // first line instead.
      std::string head = g.planted[i].substr(0, g.planted[i].find('\n'));
      at = t.find(head);
      end = at + head.size();
    }
    std::string hit;
    for (const auto& c : e.ScanCandidates(t).candidates) {
      if (!tovra::classify::IsSecretRule(c.rule, c.klass)) continue;
      for (auto r : c.mask_spans) {
        if (r.start < end && at < r.end) hit = c.rule;
      }
    }
    auto& o = ours[g.kinds[i]];
    o.second++;
    if (!hit.empty()) {
      o.first++;
      ours_rule[g.kinds[i]] = hit;
    }
    auto& q = peer[g.kinds[i]];
    q.second++;
    if (pg != nullptr && i < pg->found.size() && !pg->found[i].empty()) {
      q.first++;
      peer_rule[g.kinds[i]] = pg->found[i];
    }
  }
  printf("\nplanted tokens found (payloads corpus; found/planted, rule):\n");
  printf("%-22s %-8s %-34s %-8s %s\n", "kind", "tovra", "tovra rule", "peer", "secretlint rule");
  for (const auto& [kind, o] : ours) {
    const auto& q = peer[kind];
    printf("%-22s %d/%-6d %-34s %d/%-6d %s\n", kind.c_str(), o.first, o.second, ours_rule[kind].c_str(), q.first,
           q.second, pg != nullptr ? peer_rule[kind].c_str() : "(no peer)");
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) fprintf(stderr, "load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Groups();
  TheEngine();
  if (getenv("CLASSIFY_BENCH_NO_PEER") == nullptr) RunPeer();
  if (!g_peer_absent.empty()) benchmark::AddCustomContext("secretlint", "absent: " + g_peer_absent);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintFound();
  return 0;
}
