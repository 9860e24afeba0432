// The daemon judges every hook tool call against the active pack, on the
// hook's path to its verdict. Goal: Evaluate of a 200-rule pack at most
// 20 us per call, and below Cedar judging an equivalent policy set.
//
// Calls: every captured tool call in ../shared/fixtures (each agent's
// pre/post tool-use and permission events), with the shell analyser's words
// read beforehand (the hook frame carries them) and the redirect target as
// the inferred path. Pack: 200 rules, a quarter each of tools (with
// command_contains), command_contains, path_prefixes/path_suffixes and
// command_words; a few of each fire on the fixtures.
//
// BM_SideBySide runs both in one process run: ours timed here, Cedar
// (@cedar-policy/cedar-wasm 4.13.0, fetched and checked by
// scripts/bootstrap) under Node with the policy set parsed once by
// preparsePolicySet, each call through statefulIsAuthorized. Both take 5
// repetitions of the mean per call over the same calls; the counters are
// the medians in microseconds, Cedar's module load and preparse in ms, and
// whether both fired the same rules on every call. The equivalent policies
// are "like" patterns over a context that holds the lower-cased tool name,
// the command haystack, the first path (home expanded) and the words
// rendered as ";prog arg ..." (an args_any pattern may then also match an
// argument of a later word: the peer's answers may only be broader).
// Without Node or the package the benchmark says so and skips the peer.
//
// BM_DecodePack: the 200-rule body through DecodePack (our "preparse").
// The 1 MiB pack's verification and decoding: packwire_verify_bench.cc.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/packwire/decode.h"
#include "internal/packwire/eval.h"
#include "internal/packwire/pack_keys.h"
#include "internal/packwire/verify.h"
#include "internal/shellwords/parse.h"

#include <openssl/sha.h>

namespace tovra::packwire {
namespace {

namespace fs = std::filesystem;

#ifndef TOVRA_FIXTURES_DIR
#define TOVRA_FIXTURES_DIR "../shared/fixtures"
#endif
#ifndef TOVRA_CEDAR_WASM_DIR
#define TOVRA_CEDAR_WASM_DIR ""
#endif
#ifndef TOVRA_CEDAR_PEER_SCRIPT
#define TOVRA_CEDAR_PEER_SCRIPT ""
#endif

constexpr std::string_view kHome = "/home/dev";
const Time kNow = Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 27));

struct RuleSpec {
  std::string id;
  std::string disposition;
  std::vector<std::string> tools, command_contains, path_prefixes, path_suffixes;
  std::vector<std::string> programs, args_any;  // one command_words clause when programs is set
};

std::vector<RuleSpec> Specs(std::size_t n, std::size_t title_pad = 0) {
  static const char* kDisp[] = {"flagged", "would_ask", "would_block"};
  std::vector<RuleSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    RuleSpec r;
    const std::size_t k = i / 4;
    r.disposition = kDisp[i % 3];
    switch (i % 4) {
      case 0:
        r.id = fmt::format("tools.{}", k);
        if (k % 25 == 0) {
          r.tools = {"bash", "run_shell_*"};
          r.command_contains = {k == 0 ? "hello" : fmt::format("rm -rf /{}", k)};
        } else {
          r.tools = {fmt::format("NoTool{}", k), fmt::format("mcp__server{}__*", k)};
        }
        break;
      case 1:
        r.id = fmt::format("text.{}", k);
        r.command_contains = {fmt::format("needle-{}", k), k == 7 ? "> out.txt" : fmt::format("curl -k{}", k)};
        break;
      case 2:
        r.id = fmt::format("path.{}", k);
        r.path_prefixes = {fmt::format("~/.ssh/key{}", k), fmt::format("/etc/shadow{}", k)};
        if (k == 3) r.path_suffixes = {"out.txt"};
        break;
      case 3:
        r.id = fmt::format("words.{}", k);
        if (k == 5) {
          r.programs = {"echo"};
          r.args_any = {"hel*"};
        } else {
          r.programs = {fmt::format("prog{}", k), "curl"};
          r.args_any = {"--insecure", fmt::format("-k{}", k)};
        }
        break;
    }
    if (title_pad > 0) r.id += "." + std::string(title_pad, 'x');
    out.push_back(std::move(r));
  }
  return out;
}

std::string PackBody(const std::vector<RuleSpec>& specs) {
  json::Writer w;
  w.BeginObject();
  w.StringField("schema", kSchema);
  w.StringField("tenant_id", "bench");
  w.IntField("serial", 7);
  w.StringField("mode", "enforce");
  w.Key("rules");
  w.BeginArray();
  const auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const std::string& s : v) w.String(s);
    w.EndArray();
  };
  for (const RuleSpec& r : specs) {
    w.BeginObject();
    w.StringField("id", r.id);
    w.StringField("title", "Rule " + r.id);
    w.StringField("disposition", r.disposition);
    w.Key("match");
    w.BeginObject();
    list("tools", r.tools);
    list("command_contains", r.command_contains);
    list("path_prefixes", r.path_prefixes);
    list("path_suffixes", r.path_suffixes);
    if (!r.programs.empty()) {
      w.Key("command_words");
      w.BeginArray();
      w.BeginObject();
      list("programs", r.programs);
      list("args_any", r.args_any);
      w.EndObject();
      w.EndArray();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return *w.Finish();
}

std::optional<std::string> StringMember(const json::Value& v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto m = v.FindExact(k); m && m->IsString()) return std::string(m->String());
  }
  return std::nullopt;
}

std::vector<Event> FixtureCalls() {
  std::vector<Event> out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(TOVRA_FIXTURES_DIR, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = json::ParseOwned(ss.str());
    if (!doc || !doc->Root().IsObject()) continue;
    const json::Value root = doc->Root();
    const auto tool = StringMember(root, {"tool_name", "toolName"});
    std::optional<json::Value> input = root.FindExact("tool_input");
    if (!input) input = root.FindExact("toolArgs");
    if (!tool || !input) continue;
    Event e;
    e.tool_name = *tool;
    e.session_id = StringMember(root, {"session_id", "sessionId"}).value_or("");
    e.cwd = StringMember(root, {"cwd"}).value_or("");
    e.home = std::string(kHome);
    e.agent_tier = "hooked";
    e.tool_input = std::string(input->Raw());
    if (input->IsString()) {  // some agents send the arguments as JSON text
      e.tool_input = std::string(input->String());
    }
    if (auto parsed = json::Parse(e.tool_input); parsed && parsed->Root().IsObject()) {
      e.declared_command = StringMember(parsed->Root(), {"command"}).value_or("");
      if (auto p = StringMember(parsed->Root(), {"file_path", "path"})) e.inferred_paths.push_back(*p);
    }
    if (!e.declared_command.empty()) {
      const shellwords::Result r = shellwords::Parse(e.declared_command, {.on_calling_thread = true});
      e.command_words = r.words;
      e.shell_opaque = r.opaque;
      e.command_words_status = r.status;
      if (const std::size_t at = e.declared_command.find("> "); at != std::string::npos) {
        std::string target = e.declared_command.substr(at + 2);
        target = target.substr(0, target.find(' '));
        e.inferred_paths.push_back(e.cwd + "/" + target);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

struct Fixture {
  std::string body;
  Pack pack;
  std::vector<RuleSpec> specs;
  std::vector<Event> calls;
};

const Fixture& Data() {
  static const Fixture f = [] {
    Fixture x;
    x.specs = Specs(200);
    x.body = PackBody(x.specs);
    auto pack = DecodePack(x.body);
    if (!pack) {
      std::fprintf(stderr, "packwire_bench: the bench pack does not decode: %s\n", pack.error().Text().c_str());
      std::abort();
    }
    x.pack = std::move(*pack);
    x.calls = FixtureCalls();
    return x;
  }();
  return f;
}

void BM_Evaluate(benchmark::State& state) {
  const Fixture& f = Data();
  if (f.calls.empty()) {
    state.SkipWithError("no captured tool calls under " TOVRA_FIXTURES_DIR);
    return;
  }
  std::size_t i = 0;
  std::size_t findings = 0;
  for (auto _ : state) {
    EvalResult r = Evaluate(f.pack, f.calls[i], kNow);
    findings += r.findings.size();
    benchmark::DoNotOptimize(r);
    if (++i == f.calls.size()) i = 0;
  }
  state.counters["calls"] = static_cast<double>(f.calls.size());
  state.counters["findings_per_call"] = static_cast<double>(findings) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Evaluate)->Repetitions(5)->DisplayAggregatesOnly();

// ---- the Cedar peer

std::string CedarString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string Any(std::string_view attr, const std::vector<std::string>& patterns) {
  std::string out = "(";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += " || ";
    out += fmt::format("context.{} like {}", attr, patterns[i]);
  }
  return out + ")";
}

// like patterns: "*" is the wildcard; a literal star would be "\*".
std::string LikeEscaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '*') out += "\\*";
    else out.push_back(c);
  }
  return out;
}

std::string CedarPolicy(const RuleSpec& r) {
  std::vector<std::string> conds;
  const auto lower_each = [](const std::vector<std::string>& v, auto&& wrap) {
    std::vector<std::string> out;
    for (const std::string& s : v) out.push_back(CedarString(wrap(LowerText(s))));
    return out;
  };
  if (!r.tools.empty()) conds.push_back(Any("tool", lower_each(r.tools, [](std::string s) { return s; })));
  if (!r.command_contains.empty()) {
    conds.push_back(Any("command", lower_each(r.command_contains, [](std::string s) { return "*" + LikeEscaped(s) + "*"; })));
  }
  if (!r.path_prefixes.empty()) {
    conds.push_back(Any("path", lower_each(r.path_prefixes, [](std::string s) {
                          return LikeEscaped(NormalizePath(ExpandHome(s, kHome))) + "*";
                        })));
  }
  if (!r.path_suffixes.empty()) {
    conds.push_back(Any("path", lower_each(r.path_suffixes, [](std::string s) { return "*" + LikeEscaped(NormalizePath(s)); })));
  }
  if (!r.programs.empty()) {
    std::vector<std::string> pats;
    for (const std::string& p : r.programs) {
      for (const std::string& a : r.args_any) pats.push_back(CedarString(fmt::format("*;{} *{}*", p, a)));
    }
    conds.push_back(Any("words", pats));
  }
  std::string when;
  for (std::size_t i = 0; i < conds.size(); ++i) when += (i > 0 ? " && " : "") + conds[i];
  return fmt::format("forbid (principal, action, resource) when {{ {} }};", when);
}

std::string CedarWords(const MatchContext& ctx) {
  std::string out;
  for (const hookwire::CommandWord& w : ctx.words) {
    out += ";" + w.prog;
    for (const std::string& a : w.argv) out += " " + (a == kDynArg ? std::string("<dyn>") : a);
    out += " ";
  }
  return out;
}

std::string PeerInput(const Fixture& f, int reps, int rounds) {
  json::Writer w;
  w.BeginObject();
  w.Key("policies");
  w.BeginObject();
  for (const RuleSpec& r : f.specs) w.StringField(r.id, CedarPolicy(r));
  w.EndObject();
  w.Key("calls");
  w.BeginArray();
  for (const Event& e : f.calls) {
    const MatchContext ctx = NewMatchContext(e);
    w.BeginObject();
    w.StringField("tool", e.tool_name);
    w.Key("context");
    w.BeginObject();
    w.StringField("tool", LowerText(e.tool_name));
    w.StringField("command", ctx.command_lc);
    w.StringField("path", ctx.paths_lc.empty() ? std::string() : ctx.paths_lc.front());
    w.StringField("words", CedarWords(ctx));
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.IntField("reps", reps);
  w.IntField("rounds", rounds);
  w.EndObject();
  return *w.Finish();
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void BM_SideBySide(benchmark::State& state) {
  const Fixture& f = Data();
  const std::string cedar_js = std::string(TOVRA_CEDAR_WASM_DIR) + "/nodejs/cedar_wasm.js";
  if (f.calls.empty()) {
    state.SkipWithError("no captured tool calls under " TOVRA_FIXTURES_DIR);
    return;
  }
  if (std::string_view(TOVRA_CEDAR_WASM_DIR).empty() || !fs::exists(cedar_js)) {
    state.SkipWithError("the Cedar peer is not unpacked (run scripts/bootstrap)");
    return;
  }
  constexpr int kReps = 5;
  constexpr int kRounds = 4000;     // ours: rounds over the calls per repetition
  constexpr int kPeerRounds = 100;  // Cedar's, some 50x slower per call
  const fs::path dir = fs::temp_directory_path() / fmt::format("packwire_bench.{}", ::getpid());
  fs::create_directories(dir);
  const fs::path input = dir / "peer_input.json";
  {
    std::ofstream out(input, std::ios::binary);
    out << PeerInput(f, kReps, kPeerRounds);
  }
  const double load_before = LoadAverage();
  for (auto _ : state) {
    // Ours, the same way the peer measures itself.
    std::vector<double> means;
    std::size_t sink = 0;
    for (std::size_t i = 0; i < 2000; ++i) sink += Evaluate(f.pack, f.calls[i % f.calls.size()], kNow).findings.size();
    for (int r = 0; r < kReps; ++r) {
      const std::size_t n = static_cast<std::size_t>(kRounds) * f.calls.size();
      const auto s = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < n; ++i) sink += Evaluate(f.pack, f.calls[i % f.calls.size()], kNow).findings.size();
      means.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count() /
                      static_cast<double>(n));
    }
    benchmark::DoNotOptimize(sink);
    std::sort(means.begin(), means.end());
    state.counters["ours_median_us"] = means[means.size() / 2];

    const std::string cmd = fmt::format("node '{}' '{}' '{}'", TOVRA_CEDAR_PEER_SCRIPT, cedar_js, input.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = p == nullptr ? -1 : ::pclose(p);
    auto doc = json::ParseOwned(out);
    if (status != 0 || !doc || !doc->Root().FindExact("median_us")) {
      state.SkipWithError(("the Cedar peer failed: " + out).c_str());
      break;
    }
    const json::Value root = doc->Root();
    state.counters["cedar_median_us"] = *root.FindExact("median_us")->Double();
    state.counters["cedar_module_load_ms"] = *root.FindExact("module_load_ms")->Double();
    state.counters["cedar_preparse_ms"] = *root.FindExact("preparse_ms")->Double();
    // Do both fire the same rules on every call?
    std::size_t same = 0;
    std::size_t i = 0;
    for (const json::Value& fired : root.FindExact("fired")->Elements()) {
      std::set<std::string> theirs;
      for (const json::Value& id : fired.Elements()) theirs.insert(std::string(id.String()));
      std::set<std::string> ours;
      for (const Finding& fi : Evaluate(f.pack, f.calls[i], kNow).findings) ours.insert(fi.rule_id);
      same += ours == theirs ? 1 : 0;
      ++i;
    }
    state.counters["calls"] = static_cast<double>(f.calls.size());
    state.counters["calls_judged_alike"] = static_cast<double>(same);
  }
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = LoadAverage();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DecodePack(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    auto p = DecodePack(f.body);
    benchmark::DoNotOptimize(p);
  }
  state.counters["body_bytes"] = static_cast<double>(f.body.size());
}
BENCHMARK(BM_DecodePack)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovra::packwire

BENCHMARK_MAIN();
