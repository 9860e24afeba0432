// Pieces of the benchmarks that run the built hook program against a daemon:
// one run of a program fed a payload, the median of timings, and the built
// daemon in local mode with its machine folders in a temporary folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/ports.h"

extern char** environ;

namespace tovra::bench {

// Runs one process with the payload on stdin and its output discarded.
inline void RunOnce(const std::vector<std::string>& argv_s, const std::string& payload) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, null, 1);
  posix_spawn_file_actions_adddup2(&fa, null, 2);
  std::vector<std::string> copy = argv_s;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(null);
  (void)!::write(in[1], payload.data(), payload.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The wall time of one RunOnce, in microseconds.
inline double MicrosOf(const std::vector<std::string>& argv, const std::string& payload) {
  const auto t0 = std::chrono::steady_clock::now();
  RunOnce(argv, payload);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The order in which the programs of one round run: all of them, shuffled.
// Runs taken in a fixed order meet the machine in a fixed pattern: here the
// scheduler places consecutive children on CPUs in a period of two, so two
// runs of /bin/true strictly alternated gave medians 0.81 to 1.33 apart from
// one run of this loop to the next, and 0.98 to 1.02 apart shuffled.
class RoundOrder {
 public:
  std::vector<std::size_t> Next(std::size_t n) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng_);
    return order;
  }

 private:
  std::mt19937 rng_{20261228};
};

// Two programs fed the same payload, both run in each of the benchmark's
// iterations (in a shuffled order, see RoundOrder) so that both meet the
// same load: each one's timings, and the counters base_name (the first's
// median), measured_name (the second's) and "ratio" (second over first).
struct Alternated {
  std::vector<double> base, measured;
};
template <typename State>
Alternated AlternateMedians(State& state, const std::vector<std::string>& base,
                            const std::vector<std::string>& measured, const std::string& payload,
                            const char* base_name, const char* measured_name) {
  Alternated t;
  RoundOrder order;
  for (auto _ : state) {
    for (const std::size_t k : order.Next(2)) {
      if (k == 0) {
        t.base.push_back(MicrosOf(base, payload));
      } else {
        t.measured.push_back(MicrosOf(measured, payload));
      }
    }
  }
  const double m_base = Median(t.base), m_measured = Median(t.measured);
  state.counters[base_name] = m_base;
  state.counters[measured_name] = m_measured;
  state.counters["ratio"] = m_base > 0 ? m_measured / m_base : 0;
  return t;
}

// This run's folder, /tmp/<prefix>.XXXXXX, made at the first call (the
// prefix of later calls is not used) and removed when the program ends:
// after the daemons that use it, which are made after it and so are stopped
// before. The hook's unevaluated spool (TOVRA_HOOK_UNEVALUATED_DIR) points
// into it.
inline const std::string& RunTempDir(const std::string& prefix) {
  static const std::string* dir = [&prefix] {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    const char* d = ::mkdtemp(tmpl.data());
    if (d == nullptr) std::abort();
    ::setenv("TOVRA_HOOK_UNEVALUATED_DIR", d, 1);
    auto* kept = new std::string(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return kept;
  }();
  return *dir;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The built daemon ("tovra daemon" in local mode) with its machine folders
// and hook socket in root, its proxy and API on free ports (other programs on
// this machine may hold the default ones); stopped with SIGTERM at the end.
// binary: the daemon program; config: config.yaml (empty: none); prepare:
// run once the environment is set and before the start (seeds the data
// folder).
struct RealDaemon {
  pid_t pid = -1;
  std::string socket;
  std::string root;
  int api_port = 0;  // the local API's port
  RealDaemon(std::string root_dir, const char* binary, const std::string& config = "",
             const std::function<void()>& prepare = nullptr)
      : root(std::move(root_dir)) {
    for (const char* d : {"/pd", "/pf", "/users", "/home", "/logs"}) std::filesystem::create_directories(root + d);
    ::setenv("ProgramData", (root + "/pd").c_str(), 1);
    ::setenv("ProgramFiles", (root + "/pf").c_str(), 1);
    ::setenv("TOVRA_USER_PROFILES", (root + "/users").c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("TOVRA_LOCAL_MODE", "1", 1);
    ::unsetenv("TOVRA_DEPLOY_TOKEN");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("TOVRA_HOOK_ENFORCE");
    ::unsetenv("TOVRA_SCOPE_COMPILER");
    if (prepare) prepare();
    const std::string log = root + "/logs/tovra.log";
    ::setenv("TOVRA_LOG_FILE", log.c_str(), 1);
    socket = root + "/hook.sock";
    ::setenv("TOVRA_HOOK_SOCKET", socket.c_str(), 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (root + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root + "/daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    api_port = testutil::FreeLoopbackPort();
    std::vector<std::string> args{binary, "daemon", "--port", std::to_string(testutil::FreeLoopbackPort()),
                                  "--api-port", std::to_string(api_port)};
    if (!config.empty()) {
      std::ofstream(root + "/config.yaml") << config;
      args.push_back("--config");
      args.push_back(root + "/config.yaml");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, binary, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; pid > 0 && i < 1500; ++i) {
      if (ReadAll(log).find("tovra:info daemon running: ") != std::string::npos &&
          std::filesystem::exists(std::filesystem::symlink_status(socket))) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
  }
  ~RealDaemon() { Stop(); }
  RealDaemon(const RealDaemon&) = delete;
  RealDaemon& operator=(const RealDaemon&) = delete;
  bool Running() const { return pid > 0; }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace tovra::bench
