// The live streams over the real HTTP server: the write time-out ends a
// stream, and the server's shutdown ends streams that wait for messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/server_test_support.h"

namespace tovra::dashboard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class StreamServerTest : public testing::ServerFixture {
 protected:
  void SetUp() override {}
  void Start(HTTPLimits limits) {
    ServerOptions o;
    o.limits = limits;
    Make(std::move(o));
    ASSERT_TRUE(srv_->StartAsync(0));
  }
  // Opens /api/events; the connection.
  int Open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv_->Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv_->Port()) +
                            "\r\nAuthorization: " + Bearer() + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
  }
  // What arrives until text is in it, the peer closes or 10 s pass.
  static std::string ReadUntil(int fd, const std::string& text, bool* closed) {
    std::string got;
    *closed = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (text.empty() || got.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

TEST_F(StreamServerTest, TheWriteTimeOutEndsAStreamAtItsNextMessage) {
  Start(HTTPLimits{.write_timeout = 400ms});
  const int fd = Open();
  bool closed = false;
  EXPECT_THAT(ReadUntil(fd, "\"type\":\"connected\"}\n\n", &closed), HasSubstr("text/event-stream"));
  ASSERT_FALSE(closed);
  std::this_thread::sleep_for(600ms);
  srv_->Broadcast(R"({"type":"late"})");
  const std::string rest = ReadUntil(fd, "", &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("late")));
  for (int i = 0; i < 100 && srv_->pollStats().sse_clients != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv_->pollStats().sse_clients, 0u);
  ::close(fd);
}

TEST_F(StreamServerTest, ShutdownEndsAStreamThatWaitsForMessages) {
  Start(HTTPLimits{});
  const int fd = Open();
  bool closed = false;
  ReadUntil(fd, "\"type\":\"connected\"}\n\n", &closed);
  ASSERT_FALSE(closed);
  srv_->Shutdown();
  ReadUntil(fd, "", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(srv_->pollStats().sse_clients, 0u);
  ::close(fd);
}

}  // namespace
}  // namespace tovra::dashboard
