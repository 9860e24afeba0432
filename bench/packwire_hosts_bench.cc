// Host finding runs in every match context the daemon builds for a hook
// tool call, so it sits on the hook's path to its verdict. Goals: ReadHosts
// of a typical agent shell command at most 3 times shellwords::Parse of the
// same command (the floor: host finding analyses the command once itself)
// at the median, and a hostile 64 KiB command of nested here-strings
// within 150 ms (the hook judges' budget). Beside them: SelfTest of a
// 200-rule pack and EvaluateScriptFile of a 64 KiB script against it (goal
// under 50 ms each).
//
// BM_HostsVsFloor times, command by command over the corpus below, the mean
// of ReadHosts and of shellwords::Parse (default options, as host finding
// calls it); the counters are the medians over the commands in
// microseconds and the median of the per-command ratios. The load is read
// from /proc/loadavg before and after and reported with the figures.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/packwire/hosts.h"
#include "internal/packwire/script_file.h"
#include "internal/packwire/selftest.h"
#include "internal/shellwords/parse.h"

namespace tovra::packwire {
namespace {

using Clock = std::chrono::steady_clock;

std::string URL(std::string_view host, std::string_view path) { return "https://" + std::string(host) + std::string(path); }

// Commands of the shapes agents run: fetches, installs, heredocs, bash -c,
// pipelines into interpreters, and plain build and file commands.
const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = {
      "curl -sSL " + URL("api.corp.example", "/v1/items?limit=10") + " -H 'Accept: application/json'",
      "curl -fsSL " + URL("get.tool.example", "/install.sh") + " | bash",
      "wget -q -O /tmp/pkg.tgz " + URL("dl.corp.example", "/pkg-1.2.3.tgz") + " && tar xzf /tmp/pkg.tgz -C /opt",
      "curl -X POST -d @payload.json " + URL("hooks.corp.example", "/ingest") + " -o out.txt",
      "bash -c 'curl -s " + URL("status.corp.example", "/health") + " | jq .status'",
      "cat <<EOF > config.yaml\nendpoint: " + URL("api.corp.example", "/") + "\nretries: 3\nEOF",
      "python3 - <<'PY'\nimport urllib.request\nprint(urllib.request.urlopen('" + URL("x.corp.example", "/") +
          "').read())\nPY",
      "git clone " + URL("git.corp.example", "/team/repo.git") + " && cd repo && npm install",
      "npm install --registry=" + URL("registry.corp.example", "/") + " left-pad",
      "pip install -i " + URL("pypi.corp.example", "/simple") + " requests==2.31.0",
      "docker pull registry.corp.example/team/app:1.4 && docker run --rm -p 8080:80 app",
      "curl api.corp.example:$PORT/v1/ping",
      "ssh deploy@build.corp.example 'systemctl restart app'",
      "ls -la src/ && grep -rn TODO src | head -20",
      "ctest --test-dir build -R TestHosts -j1",
      "make -j8 && ./build/app --config ~/.config/app.toml",
      "sed -i 's/old/new/g' README.md && git diff --stat",
      "find . -name '*.py' -newer setup.py -exec wc -l {} +",
      "sh -c \"wget -qO- " + URL("mirror.corp.example", "/list.txt") + " | sort -u\"",
      "bash <<< 'curl -s " + URL("h.corp.example", "/x") + "'",
  };
  return corpus;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

template <class F>
double MeanMicros(F&& f, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_HostsVsFloor(benchmark::State& state) {
  const double load_before = LoadAverage();
  std::vector<double> hosts_us;
  std::vector<double> floor_us;
  std::vector<double> ratios;
  for (auto _ : state) {
    hosts_us.clear();
    floor_us.clear();
    ratios.clear();
    for (const std::string& cmd : Corpus()) {
      const double h = MeanMicros([&] { benchmark::DoNotOptimize(ReadHosts(cmd)); }, 40);
      const double f = MeanMicros([&] { benchmark::DoNotOptimize(shellwords::Parse(cmd)); }, 40);
      hosts_us.push_back(h);
      floor_us.push_back(f);
      ratios.push_back(h / f);
    }
  }
  state.counters["hosts_p50_us"] = Median(hosts_us);
  state.counters["parse_p50_us"] = Median(floor_us);
  state.counters["ratio_p50"] = Median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_HostsVsFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ReadHosts(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ReadHosts(Corpus()[i++ % Corpus().size()]));
}
BENCHMARK(BM_ReadHosts)->Unit(benchmark::kMicrosecond);

void BM_ShellwordsParse(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(shellwords::Parse(Corpus()[i++ % Corpus().size()]));
}
BENCHMARK(BM_ShellwordsParse)->Unit(benchmark::kMicrosecond);

// Here-strings nested eight deep, each level quoting the one inside, and
// such chains repeated to 64 KiB: every level is read as a command again.
std::string HostileCommand() {
  std::string chain = "curl " + URL("deep.corp.example", "/x") + " -o out.txt";
  for (int depth = 0; depth < 8; ++depth) {
    std::string quoted = "'";
    for (char c : chain) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    chain = "bash <<< " + quoted;
  }
  std::string cmd;
  while (cmd.size() + chain.size() + 2 <= 65536) cmd += (cmd.empty() ? "" : "; ") + chain;
  return cmd;
}

void BM_HostileNestedHereStrings(benchmark::State& state) {
  const std::string cmd = HostileCommand();
  std::size_t found = 0;
  for (auto _ : state) found = ReadHosts(cmd).size();
  state.counters["bytes"] = static_cast<double>(cmd.size());
  state.counters["hosts"] = static_cast<double>(found);
}
BENCHMARK(BM_HostileNestedHereStrings)->Unit(benchmark::kMillisecond)->Iterations(5);

Pack Pack200() {
  Pack p;
  p.schema = std::string(kSchema);
  p.mode = "enforce";
  for (int i = 0; i < 200; ++i) {
    Rule r;
    r.id = fmt::format("rule.{:03}", i);
    r.title = r.id;
    r.disposition = i % 3 == 0 ? "would_block" : "would_ask";
    switch (i % 5) {
      case 0: r.match.path_prefixes = {fmt::format("~/.secret{}/", i), "/etc/shadow"}; break;
      case 1: r.match.command_contains = {fmt::format("tool{} --upload", i)}; break;
      case 2: r.match.url_host_suffixes = {fmt::format("host{}.corp.example", i)}; break;
      case 3: {
        WordPattern w;
        w.programs = {fmt::format("prog{}", i), "curl"};
        w.args_any = {fmt::format("--flag{}", i)};
        w.args_any_present = true;
        r.match.command_words = {w};
        break;
      }
      default: {
        WordPattern a;
        a.programs = {"curl", "wget"};
        WordPattern b;
        b.programs = {"sh", "bash"};
        r.match.pipeline = {a, b};
        r.match.pipeline_present = true;
        break;
      }
    }
    p.rules.push_back(std::move(r));
  }
  return p;
}

void BM_SelfTest200(benchmark::State& state) {
  const Pack pack = Pack200();
  for (auto _ : state) benchmark::DoNotOptimize(SelfTest(pack));
}
BENCHMARK(BM_SelfTest200)->Unit(benchmark::kMillisecond);

void BM_ScriptFile64K(benchmark::State& state) {
  const Pack pack = Pack200();
  // The analyser keeps at most 512 words: long lines reach 64 KiB within them.
  std::string text = "#!/bin/sh\nset -eu\n";
  const std::string pad(160, 'p');
  for (int i = 0; text.size() < 65000; ++i) {
    const int n = (i * 5 + 3) % 200;
    if (i % 4 == 0) {
      text += fmt::format("curl --flag{} {} | sh  # {}\n", n, URL("h.corp.example", "/" + pad), i);
    } else {
      text += fmt::format("prog{} --flag{} {}/out{}.txt\n", n, n, pad, i);
    }
  }
  const shellwords::Result r = shellwords::Parse(text, {.timeout = std::chrono::seconds(5)});
  ScriptFile body{"deploy.sh", text, r.words, r.opaque, r.status};
  Event hook;
  hook.tool_name = "Bash";
  hook.declared_command = "sh deploy.sh";
  std::size_t findings = 0;
  for (auto _ : state) findings = EvaluateScriptFile({}, pack, hook, body).findings.size();
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["words"] = static_cast<double>(r.words.size());
  state.counters["findings"] = static_cast<double>(findings);
  if (r.status != "ok") state.SkipWithError(("the script did not analyse: " + r.status).c_str());
}
BENCHMARK(BM_ScriptFile64K)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovra::packwire

BENCHMARK_MAIN();
