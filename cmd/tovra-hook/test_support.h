// Test support of the hook program: a fake daemon on a loopback Unix socket
// and a runner for the built binary. Test code only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hookpipe/hookpipe.h"
#include "internal/testutil/temp_env.h"
#include "pkg/hookwire/frame.h"

extern char** environ;

namespace tovra::hook::testing {

// Reads a child's standard output and error until both close, or until
// poll_ms pass without a byte; each descriptor is closed when it ends.
inline void ReadUntilClosed(int out_fd, int err_fd, int poll_ms, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, poll_ms) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? out : err)->append(buf, static_cast<std::size_t>(n));
    }
  }
}

// Answers each connection with `reply`: given the first frame's body, what
// to do with the connection.
class FakeDaemon {
 public:
  using Reply = std::function<void(hookpipe::Conn& conn, const std::string& body)>;

  FakeDaemon(const std::string& address, Reply reply) : reply_(std::move(reply)) {
    auto l = hookpipe::Listener::Listen(address);
    if (!l) {
      ADD_FAILURE() << "listen " << address << ": " << l.error().Text();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers = std::move(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // Waits up to two seconds for n bodies.
  std::vector<std::string> WaitBodies(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (Bodies().size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Bodies();
  }

  static Reply Verdict(std::string json) {
    return [json](hookpipe::Conn& c, const std::string&) {
      (void)c.Write(std::span<const char>(hookwire::FrameHeader(json.size())));
      (void)c.Write(std::span<const char>(json));
    };
  }

 private:
  void Serve() {
    while (true) {
      auto c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<hookpipe::Conn> conn(std::move(*c));
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, conn] {
        conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        auto body = hookwire::ReadFrame(*conn);
        // A connection closed before any byte of a frame (the hook connects
        // as soon as it has read its payload, and may then send nothing) is
        // no frame, as the daemon books it.
        if (!body && Is(body.error(), hookwire::kErrNoEventFrame)) return;
        std::string b = body ? *body : std::string();
        {
          std::lock_guard l2(mu_);
          bodies_.push_back(b);
        }
        reply_(*conn, b);
        // Keep the connection until the client closes it.
        char buf[64];
        conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        while (true) {
          auto n = conn->Read(std::span<char>(buf, sizeof buf));
          if (!n || *n == 0) break;
        }
        (void)conn->Close();
      });
    }
  }

  Reply reply_;
  std::unique_ptr<hookpipe::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> bodies_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// How RunBinary feeds standard input.
enum class Stdin {
  kClosed,    // the bytes, then the end of input
  kHeldOpen,  // the bytes, and the write end stays open until the child ends
};

// The built tovra-hook started with args and the current environment, its
// standard streams on pipes: in is the write end of its input, out and err
// the read ends of its output and error. pid is 0 (and every descriptor
// closed) when it did not start.
struct HookChild {
  pid_t pid = 0;
  int in = -1;
  int out = -1;
  int err = -1;
};

inline HookChild SpawnHook(const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s{TOVRA_HOOK_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, TOVRA_HOOK_BINARY, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed";
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }
  return {pid, in[1], out[0], err[0]};
}

// Waits for pid to end, killing it when it has not within `within`; its
// exit code, 128 + the signal for a child a signal ended.
inline int WaitOrKill(pid_t pid, std::chrono::seconds within) {
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "tovra-hook did not end; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the built tovra-hook with stdin and the current environment. When
// on_started is given it is called with the child's pid once it runs. A
// child still running 30 s after its output ended is killed (code 137).
inline RunResult RunBinary(const std::vector<std::string>& args, const std::string& stdin_bytes,
                           std::function<void(pid_t)> on_started = nullptr, Stdin feed = Stdin::kClosed) {
  RunResult r;
  const HookChild child = SpawnHook(args);
  if (child.pid == 0) return r;
  std::thread writer([fd = child.in, stdin_bytes, feed] {
    std::size_t done = 0;
    while (done < stdin_bytes.size()) {
      const ssize_t n = ::write(fd, stdin_bytes.data() + done, stdin_bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (feed == Stdin::kClosed) ::close(fd);
  });
  if (on_started) on_started(child.pid);
  ReadUntilClosed(child.out, child.err, 20000, &r.out, &r.err);
  writer.join();
  r.code = WaitOrKill(child.pid, std::chrono::seconds(30));
  if (feed == Stdin::kHeldOpen) ::close(child.in);
  return r;
}

inline std::string Testdata(const std::string& name) {
  return testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/" + name);
}

}  // namespace tovra::hook::testing
