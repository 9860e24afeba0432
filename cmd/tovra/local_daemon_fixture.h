// Test support for the end-to-end tests: the built daemon in local mode on a
// hook socket of its own, fed by the built hook program with Claude Code's
// captured input. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd::testing {

// A bare connection to the Unix socket at path, sending nothing; -1 when it
// cannot be made.
inline int RawDial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP request written as given on a fresh connection to port on the
// loopback address; the whole answer until the server closes (or the read
// waits past timeout), empty when no connection could be made.
inline std::string RawHTTP(int port, const std::string& request, std::chrono::seconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

struct HookRun {
  int code = -1;
  std::string out;
  std::string err;
};

class LocalDaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.SetEnv("TOVRA_HOOK_SOCKET", sock_);
    env_.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool_.string());
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("NOTIFY_SOCKET");
    env_.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
    env_.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
    env_.UnsetEnv("CLAUDE_PROJECT_DIR");
    std::filesystem::create_directories(spool_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Starts "tovra" with args and waits up to 30 s until it says it runs and
  // its hook socket exists.
  bool Start(const std::vector<std::string>& args) { return StartBinary(TOVRA_BINARY, args); }
  // The same with another copy of the program (one with its helper programs
  // beside it).
  bool StartBinary(const std::string& binary, const std::vector<std::string>& args) {
    pid_ = testutil::SpawnWithOutput(binary, args, env_.Path("daemon.out"), err_);
    if (pid_ <= 0) return false;
    for (int i = 0; i < 1500; ++i) {
      if (testutil::ReadFile(log_).find("tovra:info daemon running: ") != std::string::npos &&
          std::filesystem::exists(std::filesystem::symlink_status(sock_))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int Stop() {
    if (::kill(pid_, SIGTERM) != 0) return -1;
    const int code = testutil::WaitExit(pid_, std::chrono::seconds(30));
    pid_ = -1;
    return code;
  }
  std::string Diagnose() {
    return "\nstderr: " + testutil::ReadFile(err_) + "\nlog: " + testutil::ReadFile(log_);
  }
  // Every row the hook program spooled as unevaluated.
  std::string Spooled() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(spool_)) all += testutil::ReadFile(e.path());
    return all;
  }
  // One Claude Code call through the built hook program, in enforcing mode,
  // as the agent makes it: the sample is a file of the hook's test data.
  HookRun HookCall(const std::string& sample = "sample-pretooluse.json") {
    const auto in = env_.Path("hook.in");
    const auto out = env_.Path("hook.out");
    const auto err = env_.Path("hook.err");
    testutil::WriteFile(in, testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/" + sample));
    HookRun r;
    r.code = testutil::RunWithInput(TOVRA_HOOK_BINARY, {"--claude", "--enforce", "--socket", sock_}, in, out, err,
                                    std::chrono::seconds(10));
    r.out = testutil::ReadFile(out);
    r.err = testutil::ReadFile(err);
    return r;
  }
  // The rows of one server name in the audit log the daemon wrote under the
  // temporary machine, read after it stopped; none when there is no log.
  std::vector<audit::Entry> AuditRowsOf(std::string_view server_name) {
    std::string path;
    for (const auto& e : std::filesystem::recursive_directory_iterator(env_.Path(""))) {
      if (e.path().filename() == "tovra.db") path = e.path().string();
    }
    std::vector<audit::Entry> out;
    if (path.empty()) return out;
    auto db = audit::OpenReadOnly(path);
    if (!db) return out;
    if (auto rows = audit::GetAll(**db)) {
      for (const audit::Entry& r : *rows) {
        if (r.server_name == server_name) out.push_back(r);
      }
    }
    (void)(*db)->Close();
    return out;
  }

  testutil::TempEnv env_;
  std::filesystem::path log_ = env_.Path("logs/tovra.log");
  std::filesystem::path err_ = env_.Path("daemon.err");
  std::filesystem::path spool_ = env_.Path("spool");
  std::string sock_ = env_.Path("hook/hook.sock").string();
  pid_t pid_ = -1;
};

}  // namespace tovra::cmd::testing
