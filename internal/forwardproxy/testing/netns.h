// The fresh network namespace of the network tests and benchmarks: the test
// program runs itself again under `unshare --net --mount` with a marker in
// its environment, and inside brings loopback up, puts the TEST-NET-1
// address 192.0.2.10 on it and binds a hosts file over /etc/hosts. Nothing
// listening there is reachable from outside, and nothing inside reaches past
// the namespace.
//
// A suite that runs only inside has a name ending in "InNetns" (kInsideSuffix);
// the build registers such suites only through their outer test, which makes
// the namespace and runs them there (netns_suite.h).
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::forwardproxy::nettest {

inline constexpr const char* kInsideEnv = "TOVRA_FORWARDPROXY_IN_NETNS";
inline constexpr const char* kInsideSuffix = "InNetns";
inline constexpr const char* kOriginIP = "192.0.2.10";

inline bool InsideNamespace() { return std::getenv(kInsideEnv) != nullptr; }

// Runs a program to its end (30 s at most); its exit status.
inline int Run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  pid_t pid = testutil::SpawnWithOutput(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                                        dir / "run.out", dir / "run.err");
  return pid < 0 ? -1 : testutil::WaitExit(pid, std::chrono::seconds(30));
}

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// This test program run again under `unshare --net --mount` with only the
// tests filter names, the inside marker set (within, 110 s by default): its
// exit status and standard output, with its standard error after them.
struct InsideRun {
  int code = -1;
  std::string out, err;
};
inline InsideRun RunInFreshNamespace(const std::string& filter,
                                     std::chrono::milliseconds within = std::chrono::seconds(110)) {
  testutil::TempEnv env;
  env.SetEnv(kInsideEnv, "1");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  InsideRun r;
  const pid_t pid = testutil::SpawnWithOutput("/usr/bin/unshare", {"--net", "--mount", self, "--gtest_filter=" + filter},
                                              env.Path("out"), env.Path("err"));
  if (pid > 0) r.code = testutil::WaitExit(pid, within);
  r.out = ReadText(env.Path("out"));
  r.err = ReadText(env.Path("err"));
  return r;
}

// A benchmark's start outside the namespace: this program replaced by itself
// under `unshare --net --mount` with the same arguments and the inside marker
// set. Answers 1 (with the reason on standard error) only when that fails.
inline int ReexecInFreshNamespace(const char* name, int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s needs root for unshare --net --mount\n", name);
    return 1;
  }
  setenv(kInsideEnv, "1", 1);
  static std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> args{const_cast<char*>("/usr/bin/unshare"), const_cast<char*>("--net"),
                          const_cast<char*>("--mount"), self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv("/usr/bin/unshare", args.data());
  std::perror("execv unshare");
  return 1;
}

// Inside a fresh namespace: loopback up, 192.0.2.10 on it, and the hosts
// file mapping the provider names there, with the two names of the domain
// rule tests (and loopy.test to loopback).
// Answers an empty text, or what failed.
inline std::string SetUpNamespace(const std::filesystem::path& dir) {
  if (Run(dir, {"/usr/sbin/ip", "link", "set", "lo", "up"}) != 0) return "ip link set lo up failed";
  if (Run(dir, {"/usr/sbin/ip", "addr", "add", std::string(kOriginIP) + "/32", "dev", "lo"}) != 0) {
    return "ip addr add failed: " + ReadText(dir / "run.err");
  }
  const std::filesystem::path hosts = dir / "hosts";
  WriteText(hosts, std::string("127.0.0.1 localhost\n") + kOriginIP +
                       " api.anthropic.com api.openai.com example.org origin.test allowed.example blocked.example\n"
                       "127.0.0.1 loopy.test\n");
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "bind-mount of /etc/hosts failed";
  return "";
}

// Unbinds what SetUpNamespace put over /etc/hosts, and `more_binds` more
// for those a test put over it itself: a file bound there cannot be unlinked
// while bound, so this comes before its folder is removed.
inline void UnbindHosts(int more_binds = 0) {
  for (int i = 0; i <= more_binds; ++i) ::umount2("/etc/hosts", MNT_DETACH);
}

// Removes a namespace suite's folder when the suite ends, after its servers
// (UnbindHosts first). Nothing happens for a suite that made none.
inline void RemoveSuiteFolder(testutil::TempEnv*& env, int more_binds = 0) {
  if (env == nullptr) return;
  UnbindHosts(more_binds);
  delete env;
  env = nullptr;
}

// A benchmark's folder under /tmp (prefix names it) with the namespace set up
// in it (SetUpNamespace); the program exits with the reason when that fails.
inline std::filesystem::path BenchNamespaceDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  const char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::filesystem::path dir = made;
  const std::string failed = SetUpNamespace(dir);
  if (!failed.empty()) {
    std::fprintf(stderr, "namespace set-up failed: %s\n", failed.c_str());
    std::exit(1);
  }
  return dir;
}

}  // namespace tovra::forwardproxy::nettest
