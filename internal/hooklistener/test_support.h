// Shared pieces of the package's tests: a drop counter, captured hook log
// lines and raw client-side socket helpers.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/hooklistener/reject.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hooklistener::testing {

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
    DropReasons();
    hooklog::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    hooklog::ResetThrottlesForTesting(nullptr);
  }
  void TearDown() override {
    hooklog::SetSinkForTesting(nullptr);
    hooklog::ResetThrottlesForTesting(nullptr);
    hookpipe::SetSessionLister(nullptr);
    drops::ResetDefaultForTesting();
  }
  std::uint64_t Dropped(const drops::Reason& r) {
    std::uint64_t n = 0;
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == r.Layer() && rc.reason == r.Name()) n += rc.count;
    }
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::shared_ptr<drops::Counter> counter_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string Frame(std::string_view body) { return hookwire::FrameHeader(body.size()) + std::string(body); }

// Everything the peer sends until it closes.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The exact frame of the default verdict.
inline const std::string kDefaultVerdictBody = R"({"version":1,"mode":"shadow","decision":"allow"})";

// A connected pair: the daemon's end as an accepted hook connection (not
// blocking, as the listener accepts them), the peer's as a raw fd.
struct Pair {
  std::shared_ptr<hookpipe::Conn> server;
  int client = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    server = std::make_shared<hookpipe::Conn>(sv[0], "test.sock", false, hookpipe::PeerIdentity{});
    client = sv[1];
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  // Sends bytes and ends the peer's writing side.
  void Send(std::string_view bytes) {
    WriteAll(client, bytes);
    ::shutdown(client, SHUT_WR);
  }
};

}  // namespace tovra::hooklistener::testing
