// The built daemon ("tovra daemon" in local mode, on a temporary data root)
// under a steady stream of hook calls: 16 clients, threads of this process,
// each dialling the real hook socket on a fixed schedule, sending one Claude
// Code PreToolUse event frame with a tool-use id of its own and reading the
// verdict, as tovra-hook does for every tool call. Offered rate and length
// are the benchmark's arguments (20,000 calls/s for 60 s; 25,000 for 60 s
// beside it).
//
// Goals, each checked at the end (the run is marked failed when one is
// missed):
//   - every answered call has its local audit row (the rows are read back
//     from the audit database by the tool-use id in their arguments, once
//     the daemon has written everything it queued);
//   - the daemon's resident memory stays within 150 MB of its idle figure
//     (sampled every 100 ms from /proc);
//   - at most one drop line per reason per 10 s in the daemon's log (the log
//     is followed every 200 ms, each new line stamped when it was read; two
//     lines of a reason closer than 9.5 s fail).
// Counters: answered and failed calls, rows found and rows missing, resident
// memory idle, peak and at the end (MB), log bytes written during the run,
// the most drop lines of one reason, and the closest spacing of two of them.
// Figures: bench/RESULTS.md.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/hook_process.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/frame.h"

namespace {

using namespace tovra;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr double kRSSBudgetMB = 150;
constexpr double kDropLineSpacingS = 9.5;

// Resident and peak resident memory of a process, in MB (0 when unreadable).
struct Memory {
  double rss = 0, hwm = 0, anon = 0, file = 0;
};
Memory MemoryOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  Memory m;
  std::string line;
  while (std::getline(f, line)) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) m.rss = kb / 1024.0;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1) m.hwm = kb / 1024.0;
    if (std::sscanf(line.c_str(), "RssAnon: %ld kB", &kb) == 1) m.anon = kb / 1024.0;
    if (std::sscanf(line.c_str(), "RssFile: %ld kB", &kb) == 1) m.file = kb / 1024.0;
  }
  return m;
}

// User and system CPU seconds a process has used.
double CPUSecondsOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The reason a drop line names, or empty for any other line: the message's
// fixed words before its first parenthesis, and the reason= word or the
// parenthesised cause.
std::string DropKey(const std::string& line) {
  static const char* const kDropLines[] = {"dropped declared-intent envelope", "local audit row lost",
                                           "audit: write queue full", "rows lost", "dropped"};
  const char* hit = nullptr;
  for (const char* p : kDropLines) {
    if (line.find(p) != std::string::npos) {
      hit = p;
      break;
    }
  }
  if (hit == nullptr) return "";
  std::string key = hit;
  if (auto r = line.find("reason="); r != std::string::npos) {
    key += " " + line.substr(r, line.find_first_of(" )", r) - r);
  } else if (auto open = line.find('('); open != std::string::npos) {
    key += " " + line.substr(open, line.find(')', open) - open + 1);
  }
  return key;
}

// Follows the daemon's log file by path (a rotation starts it again from the
// top), stamping each new line with the seconds since start.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}

  void Start() {
    t0_ = Clock::now();
    offset_ = FileSize();
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      Poll();
    });
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::map<std::string, std::vector<double>> drops() const { return drops_; }
  std::vector<std::string> samples() const { return samples_; }
  std::uint64_t bytes() const { return bytes_; }
  // Lines read, by their first words (digits left out).
  std::map<std::string, long> kinds() const { return kinds_; }

 private:
  std::uint64_t FileSize() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : n;
  }
  void Poll() {
    const std::uint64_t size = FileSize();
    if (size < offset_) offset_ = 0;  // rotated
    if (size == offset_) return;
    std::ifstream f(path_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk(size - offset_, '\0');
    f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(f.gcount()));
    // Only whole lines; a partial last line is read again next time.
    const auto end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    chunk.resize(end + 1);
    offset_ += chunk.size();
    bytes_ += chunk.size();
    const double at = std::chrono::duration<double>(Clock::now() - t0_).count();
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const std::size_t nl = chunk.find('\n', pos);
      std::string line = chunk.substr(pos, nl - pos);
      pos = nl + 1;
      std::string kind = line.substr(0, 48);
      std::erase_if(kind, [](char ch) { return ch >= '0' && ch <= '9'; });
      ++kinds_[kind];
      std::string key = DropKey(line);
      if (key.empty()) continue;
      drops_[key].push_back(at);
      if (samples_.size() < 12) samples_.push_back(line);
    }
  }

  std::string path_;
  Clock::time_point t0_;
  std::uint64_t offset_ = 0;
  std::uint64_t bytes_ = 0;
  std::map<std::string, std::vector<double>> drops_;
  std::map<std::string, long> kinds_;
  std::vector<std::string> samples_;
  std::jthread thread_;
};

std::string FindAuditDB(const std::string& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "tovra.db") return it->path().string();
  }
  return "";
}

// The hook rows' tool-use ids (from their arguments) in the audit database;
// -1 in count when the database cannot be read.
struct HookRows {
  long count = 0;
  std::set<std::string> ids;
};
HookRows ReadHookRows(const std::string& db_path, bool with_ids) {
  HookRows out;
  sqlite3* db = nullptr;
  if (db_path.empty() || sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    out.count = -1;
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  const char* sql = with_ids ? "SELECT json_extract(arguments_json, '$.tool_use_id') FROM audit_log "
                               "WHERE server_name = 'agent_hook'"
                             : "SELECT COUNT(*) FROM audit_log WHERE server_name = 'agent_hook'";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    out.count = -1;
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!with_ids) {
        out.count = sqlite3_column_int64(st, 0);
        continue;
      }
      ++out.count;
      if (const unsigned char* t = sqlite3_column_text(st, 0)) out.ids.emplace(reinterpret_cast<const char*>(t));
    }
    if (rc != SQLITE_DONE) out.count = -1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string ToolUseID(int client, long seq) { return fmt::format("toolu_load_{:02}_{:08}", client, seq); }

// One client's frames differ only in the tool-use id, as one agent's calls do.
// The anchor is this process itself (a peer vouches for its own pid): its
// parent may change under a benchmark started in the background, and an
// unvouched anchor logs a line a call.
std::string Frame(int client, long seq) {
  const std::string body = fmt::format(
      R"({{"v":"1","platform":"claude-code","session_id":"load-session-{:02}","parent_pid":{},"self_pid":{},)"
      R"("ts":"2026-12-28T12:00:00Z","tool_name":"Bash","tool_input":{{"command":"ls -la /tmp","description":"List files"}},)"
      R"("declared_command":"ls -la /tmp","cwd":"/tmp","decision":"","phase":"pre","tool_use_id":"{}"}})",
      client, ::getpid(), ::getpid(), ToolUseID(client, seq));
  return hookwire::FrameHeader(body.size()) + body;
}

struct ClientResult {
  std::vector<long> answered;  // sequence numbers
  long failed = 0;
};

void BM_HookLoad(benchmark::State& state) {
  const long rate = state.range(0);
  const auto run_for = std::chrono::seconds(state.range(1));
  const std::string dir = bench::RunTempDir("hook_load_bench") + fmt::format("/run-{}-{}", rate, state.range(1));
  bench::RealDaemon daemon(dir, TOVRA_BINARY);
  if (!daemon.Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  // Idle: started, and left alone for a while.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Memory idle = MemoryOf(daemon.pid);
  const std::string db_path = FindAuditDB(dir);
  const long rows_before = ReadHookRows(db_path, false).count;

  std::atomic<bool> sampling{true};
  std::atomic<double> peak{idle.rss};
  std::thread sampler([&] {
    while (sampling.load()) {
      const double rss = MemoryOf(daemon.pid).rss;
      if (rss > peak.load()) peak.store(rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  LogFollower follower(dir + "/logs/tovra.log");
  follower.Start();

  double load = 0;
  (void)::getloadavg(&load, 1);
  const double cpu_before = CPUSecondsOf(daemon.pid);
  std::vector<ClientResult> results(kClients);
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto until = t0 + run_for;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        ClientResult& res = results[c];
        res.answered.reserve(static_cast<std::size_t>(rate / kClients * state.range(1) + 16));
        const auto every = std::chrono::nanoseconds(1'000'000'000LL * kClients / rate);
        auto next = t0 + every * c / kClients;
        for (long seq = 0;; ++seq) {
          std::this_thread::sleep_until(next);
          next += every;
          // A client that fell far behind its schedule does not make up for
          // it in a burst.
          if (const auto now = Clock::now(); now > next + std::chrono::milliseconds(100)) next = now;
          if (Clock::now() >= until) break;
          const std::string frame = Frame(c, seq);
          auto conn = hookpipe::Dial(daemon.socket, std::chrono::seconds(2));
          if (!conn) {
            ++res.failed;
            continue;
          }
          (*conn)->SetDeadline(Clock::now() + std::chrono::seconds(2));
          if (!(*conn)->Write(std::span<const char>(frame.data(), frame.size()))) {
            ++res.failed;
            continue;
          }
          hookwire::VerdictRead r = hookwire::ReadVerdict(**conn);
          if (r.err) {
            ++res.failed;
          } else {
            res.answered.push_back(seq);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    elapsed = Clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }

  // Everything queued gets written: wait until the hook rows stop growing
  // for 3 s (at most 120 s).
  long last = -2;
  auto steady_since = Clock::now();
  for (const auto give_up = Clock::now() + std::chrono::seconds(120); Clock::now() < give_up;) {
    const long n = ReadHookRows(db_path, false).count;
    if (n != last) {
      last = n;
      steady_since = Clock::now();
    } else if (Clock::now() - steady_since >= std::chrono::seconds(3)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double daemon_cpu = CPUSecondsOf(daemon.pid) - cpu_before;
  sampling.store(false);
  sampler.join();
  const Memory end = MemoryOf(daemon.pid);
  follower.Stop();
  daemon.Stop();

  const HookRows rows = ReadHookRows(db_path, true);
  long answered = 0, failed = 0, missing = 0;
  for (int c = 0; c < kClients; ++c) {
    failed += results[c].failed;
    for (long seq : results[c].answered) {
      ++answered;
      if (!rows.ids.contains(ToolUseID(c, seq))) ++missing;
    }
  }
  double closest = 1e9;
  std::size_t most = 0;
  std::string closest_key;
  for (const auto& [key, at] : follower.drops()) {
    most = std::max(most, at.size());
    for (std::size_t i = 1; i < at.size(); ++i) {
      if (at[i] - at[i - 1] < closest) {
        closest = at[i] - at[i - 1];
        closest_key = key;
      }
    }
  }
  const double secs = std::chrono::duration<double>(elapsed).count();
  // The kernel's high-water mark catches a peak between two samples, once
  // it has risen past the one the start-up left.
  const double top = end.hwm > idle.hwm ? std::max(peak.load(), end.hwm) : peak.load();
  const double growth = top - idle.rss;
  state.counters["answered_per_s"] = secs > 0 ? answered / secs : 0;
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["rows"] = static_cast<double>(rows.count - std::max(0L, rows_before));
  state.counters["rows_missing"] = static_cast<double>(missing);
  state.counters["rss_idle_mb"] = idle.rss;
  state.counters["rss_hwm_idle_mb"] = idle.hwm;
  state.counters["rss_peak_mb"] = top;
  state.counters["rss_end_mb"] = end.rss;
  state.counters["rss_end_anon_mb"] = end.anon;
  state.counters["rss_end_file_mb"] = end.file;
  state.counters["daemon_cpu_us_per_call"] = answered > 0 ? daemon_cpu * 1e6 / answered : 0;
  state.counters["load"] = load;
  state.counters["log_mb"] = follower.bytes() / 1e6;
  state.counters["drop_lines_max"] = static_cast<double>(most);
  state.counters["drop_line_gap_min_s"] = closest < 1e9 ? closest : 0;

  std::string report =
      fmt::format("hook load {}/s for {} s (load {:.1f}): answered {} ({:.0f}/s), failed {}, rows {}, missing {}; RSS idle {:.0f} "
                  "MB (high-water mark {:.0f} MB), peak {:.0f} MB, end {:.0f} MB (anonymous {:.0f}, file {:.0f}); log {:.1f} MB; daemon CPU {:.0f} us a call\n",
                  rate, state.range(1), load, answered, secs > 0 ? answered / secs : 0, failed, rows.count, missing,
                  idle.rss, idle.hwm, top, end.rss, end.anon, end.file, follower.bytes() / 1e6,
                  answered > 0 ? daemon_cpu * 1e6 / answered : 0);
  for (const auto& [key, at] : follower.drops()) report += fmt::format("  drop lines \"{}\": {}\n", key, at.size());
  std::vector<std::pair<long, std::string>> kinds;
  for (const auto& [k, n] : follower.kinds()) kinds.emplace_back(n, k);
  std::sort(kinds.rbegin(), kinds.rend());
  for (std::size_t i = 0; i < kinds.size() && i < 5; ++i) {
    report += fmt::format("  log lines \"{}\": {}\n", kinds[i].second, kinds[i].first);
  }
  for (const std::string& s : follower.samples()) report += "  | " + s + "\n";
  std::fputs(report.c_str(), stderr);

  std::vector<std::string> missed;
  if (rows.count < 0) missed.push_back("the audit database could not be read");
  if (missing > 0) missed.push_back(fmt::format("{} answered calls have no audit row", missing));
  if (growth > kRSSBudgetMB) missed.push_back(fmt::format("RSS grew {:.0f} MB over idle", growth));
  if (closest < kDropLineSpacingS) {
    missed.push_back(fmt::format("two \"{}\" lines {:.1f} s apart", closest_key, closest));
  }
  if (!missed.empty()) {
    std::string why;
    for (const std::string& m : missed) why += (why.empty() ? "" : "; ") + m;
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_HookLoad)
    ->Args({20000, 60})
    ->Args({25000, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
