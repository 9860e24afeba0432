// Action-record mapping speed, side by side with its floors:
//   BM_MapToolUse       MapToolUse("Bash", {"command": ...}) of every shell
//                       call captured in ../shared/fixtures, beside
//   BM_ShellwordsParse  shellwords::Parse of the same commands (case folding
//                       on, on the calling thread): the floor of reading a
//                       command. Goal: mapping no slower at the median.
//   BM_MapToolUsePaths  for comparison, shell calls that name paths (none of
//                       the captured ones do): each canonicalises its paths
//                       and the folders their records are classified against.
//   BM_CanonPathHit     CanonPath of existing paths on a cache hit, beside
//   BM_Realpath         glibc realpath(3) of the same paths. Goal: at least
//                       5 times faster.
//   BM_CanonPathHitReads the two metadata reads a hit must make (the folder
//                       still the same file, the last element no link), alone:
//                       the floor under BM_CanonPathHit. realpath(3) makes one
//                       read per element, so on paths of n elements a hit can
//                       be at most about n/2 times faster than it.
// Run with --benchmark_repetitions=9 and compare the _median rows.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/axrmap/canon.h"
#include "internal/axrmap/toolmap.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/shellwords/parse.h"

#ifndef TOVRA_FIXTURES_DIR
#define TOVRA_FIXTURES_DIR "../shared/fixtures"
#endif

namespace {

namespace fs = std::filesystem;
using namespace tovra;

void CollectCommands(const json::Value& v, std::vector<std::string>& out) {
  if (v.IsObject()) {
    for (const auto& m : v.Members()) {
      if (m.key == "command" && m.value.IsString() && !m.value.String().empty()) {
        out.emplace_back(m.value.String());
      } else if (m.value.IsString() && (m.key == "tool_input" || m.key == "toolArgs")) {
        // Some agents send the arguments as JSON text.
        if (auto inner = json::Parse(m.value.String())) CollectCommands(inner->Root(), out);
      } else {
        CollectCommands(m.value, out);
      }
    }
  } else if (v.IsArray()) {
    for (const auto& e : v.Elements()) CollectCommands(e, out);
  }
}

const std::vector<std::string>& Commands() {
  static const auto* cmds = [] {
    auto* out = new std::vector<std::string>();
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(TOVRA_FIXTURES_DIR, ec)) {
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (auto doc = json::ParseOwned(ss.str())) CollectCommands(doc->Root(), *out);
    }
    return out;
  }();
  return *cmds;
}

// The tool inputs as parsed documents, so that the benchmark measures the
// mapping and not the JSON reading.
const std::vector<json::Document>& Inputs() {
  static const auto* docs = [] {
    auto* out = new std::vector<json::Document>();
    for (const auto& c : Commands()) {
      json::Writer w;
      w.BeginObject();
      w.StringField("command", c);
      w.EndObject();
      out->push_back(std::move(*json::ParseOwned(*w.Finish())));
    }
    return out;
  }();
  return *docs;
}

void BM_MapToolUse(benchmark::State& state) {
  const auto& docs = Inputs();
  if (docs.empty()) {
    state.SkipWithError("no shell calls in the fixtures");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = axrmap::MapToolUse("Bash", docs[i].Root(), TOVRA_FIXTURES_DIR, "/root", "/tmp");
    benchmark::DoNotOptimize(m);
    i = (i + 1) % docs.size();
  }
  state.counters["commands"] = static_cast<double>(docs.size());
}
BENCHMARK(BM_MapToolUse);

void BM_ShellwordsParse(benchmark::State& state) {
  const auto& cmds = Commands();
  if (cmds.empty()) {
    state.SkipWithError("no shell calls in the fixtures");
    return;
  }
  shellwords::Options o;
  o.fold_case = true;
  o.on_calling_thread = true;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = shellwords::Parse(cmds[i], o);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % cmds.size();
  }
}
BENCHMARK(BM_ShellwordsParse);

void BM_MapToolUsePaths(benchmark::State& state) {
  static const auto* docs = [] {
    auto* out = new std::vector<json::Document>();
    for (const char* c : {"cat README.md", "cd claude-code && ls -la", "rm -f build/out.o", "git status && cat ~/.bashrc",
                          "curl -T notes.txt https://example.com/up", "grep -rn TODO . | head -5"}) {
      json::Writer w;
      w.BeginObject();
      w.StringField("command", c);
      w.EndObject();
      out->push_back(std::move(*json::ParseOwned(*w.Finish())));
    }
    return out;
  }();
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = axrmap::MapToolUse("Bash", (*docs)[i].Root(), TOVRA_FIXTURES_DIR, "/root", "/tmp");
    benchmark::DoNotOptimize(m);
    i = (i + 1) % docs->size();
  }
}
BENCHMARK(BM_MapToolUsePaths);

// Existing paths, some below a link.
const std::vector<std::string>& Paths() {
  static const auto* paths = [] {
    auto* out = new std::vector<std::string>();
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(TOVRA_FIXTURES_DIR, ec)) {
      if (e.is_regular_file()) out->push_back(fs::absolute(e.path()).lexically_normal().string());
    }
    for (const char* p : {"/etc/hosts", "/etc/passwd", "/usr/bin/env", "/bin/sh", "/usr/lib/os-release"}) {
      if (fs::exists(p)) out->push_back(p);
    }
    return out;
  }();
  return *paths;
}

void BM_CanonPathHit(benchmark::State& state) {
  const auto& paths = Paths();
  for (const auto& p : paths) benchmark::DoNotOptimize(axrmap::CanonPath(p, "/", "/root"));  // warm the cache
  std::size_t i = 0;
  for (auto _ : state) {
    auto c = axrmap::CanonPath(paths[i], "/", "/root");
    benchmark::DoNotOptimize(c);
    i = (i + 1) % paths.size();
  }
  state.counters["paths"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_CanonPathHit);

void BM_Realpath(benchmark::State& state) {
  const auto& paths = Paths();
  char buf[PATH_MAX];
  std::size_t i = 0;
  for (auto _ : state) {
    char* r = ::realpath(paths[i].c_str(), buf);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % paths.size();
  }
}
BENCHMARK(BM_Realpath);

void BM_CanonPathHitReads(benchmark::State& state) {
  const auto& paths = Paths();
  std::vector<std::string> dirs;
  for (const auto& p : paths) dirs.push_back(fs::path(p).parent_path().string());
  std::size_t i = 0;
  for (auto _ : state) {
    struct stat st{};
    benchmark::DoNotOptimize(::lstat(dirs[i].c_str(), &st));
    benchmark::DoNotOptimize(::lstat(paths[i].c_str(), &st));
    i = (i + 1) % paths.size();
  }
  std::size_t elems = 0;
  for (const auto& p : paths) elems += static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
  state.counters["mean_elements"] = static_cast<double>(elems) / static_cast<double>(paths.size());
}
BENCHMARK(BM_CanonPathHitReads);

}  // namespace

BENCHMARK_MAIN();
