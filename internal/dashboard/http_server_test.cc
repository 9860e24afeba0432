#include "internal/dashboard/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/dashboard/loopback_get.h"

namespace tovra::dashboard {
namespace {

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void Send(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// Reads until the text holds want (or the peer closes or times out).
std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ReadToClose(int fd) { return ReadUntil(fd, std::string(1, '\0') + "never"); }

class HTTPServerTest : public ::testing::Test {
 protected:
  void Start(HTTPHandler h, HTTPLimits limits = {}) {
    srv_ = std::make_unique<HTTPServer>(std::move(h), limits);
    ASSERT_TRUE(srv_->Listen("127.0.0.1", 0));
    srv_->Serve();
    port_ = srv_->Port();
  }
  std::unique_ptr<HTTPServer> srv_;
  int port_ = 0;
};

TEST_F(HTTPServerTest, KeepsAConnectionAliveAcrossRequests) {
  std::atomic<int> calls{0};
  Start([&calls](Request& req, ResponseWriter& w) {
    ++calls;
    w.SetHeader("Content-Type", "text/plain");
    w.Write(req.method + " " + req.target + " " + req.Header("host"));
  });
  const int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  Send(fd, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(ReadUntil(fd, "GET /a?x=1 h").find("HTTP/1.1 200 OK"), std::string::npos);
  Send(fd, "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string head = ReadUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 9"), std::string::npos) << head;
  Send(fd, "OPTIONS /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string last = ReadToClose(fd);
  EXPECT_NE(last.find("OPTIONS /c h"), std::string::npos);
  EXPECT_EQ(head.find("HEAD /b"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(HTTPServerTest, OversizedHeaderAndMalformedRequestsCloseTheConnection) {
  Start([](Request&, ResponseWriter& w) { w.Write("ok"); });
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    const int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    const std::string got = ReadToClose(fd);
    EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    ::close(fd);
  }
}

TEST_F(HTTPServerTest, BodiesAreReadOnlyUpToTheHandlersCap) {
  Start([](Request& req, ResponseWriter& w) {
    auto body = req.ReadBody(10);
    w.Write(body ? "body=" + *body : "refused: " + body.error().Text());
  });
  const int fd = Dial(port_);
  Send(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_NE(ReadUntil(fd, "body=0123456789").find("body=0123456789"), std::string::npos);
  Send(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789X");
  const std::string got = ReadToClose(fd);
  EXPECT_NE(got.find("refused: " + std::string(kErrBodyTooLarge.text)), std::string::npos) << got;
  ::close(fd);
}

TEST_F(HTTPServerTest, AHandlerMayCallTheSameServer) {
  Start([this](Request& req, ResponseWriter& w) {
    if (req.path == "/inner") {
      w.Write("inner");
      return;
    }
    auto got = LoopbackGet(port_, "/inner", "", std::chrono::seconds(5), 1024);
    w.Write(got ? "outer+" + got->body : got.error().Text());
  });
  auto got = LoopbackGet(port_, "/outer", "", std::chrono::seconds(5), 1024);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "outer+inner");
}

TEST_F(HTTPServerTest, AFlushingWriterStreamsChunksAndSeesTheClientLeave) {
  std::atomic<bool> saw_gone{false};
  Start([&saw_gone](Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    for (int i = 0; i < 500; ++i) {
      w.Write("data: tick\n\n");
      if (!w.Flush() || w.ClientGone()) {
        saw_gone = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const int fd = Dial(port_);
  Send(fd, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string first = ReadUntil(fd, "data: tick");
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  ::close(fd);
  for (int i = 0; i < 300 && !saw_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_gone.load());
}

TEST_F(HTTPServerTest, ConnectionsBeyondTheLimitAreClosedUnanswered) {
  Start([](Request&, ResponseWriter& w) { w.Write("ok"); }, HTTPLimits{.max_connections = 2});
  const int a = Dial(port_), b = Dial(port_);
  for (int i = 0; i < 100 && srv_->OpenConnections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int c = Dial(port_);
  ASSERT_GE(c, 0);
  Send(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadToClose(c), "");
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST_F(HTTPServerTest, AnIdleConnectionIsClosedAfterTheReadTimeout) {
  Start([](Request&, ResponseWriter& w) { w.Write("ok"); }, HTTPLimits{.read_timeout = std::chrono::milliseconds(200)});
  const int fd = Dial(port_);
  Send(fd, "GET / HTT");
  EXPECT_EQ(ReadToClose(fd), "");
  ::close(fd);
}

TEST_F(HTTPServerTest, ShutdownWaitsForARequestInProgressAndClosesIdleOnes) {
  std::atomic<bool> in_handler{false};
  Start([&in_handler](Request&, ResponseWriter& w) {
    in_handler = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Write("finished");
  });
  const int idle = Dial(port_);
  const int busy = Dial(port_);
  Send(busy, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 200 && !in_handler; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(srv_->Shutdown(std::chrono::seconds(5)));
  EXPECT_NE(ReadToClose(busy).find("finished"), std::string::npos);
  EXPECT_EQ(ReadToClose(idle), "");
  EXPECT_EQ(srv_->OpenConnections(), 0u);
  EXPECT_FALSE(LoopbackGet(port_, "/", "", std::chrono::seconds(1), 10));
  ::close(idle);
  ::close(busy);
}

TEST_F(HTTPServerTest, ListenOnATakenPortNamesTheAddress) {
  Start([](Request&, ResponseWriter&) {});
  HTTPServer other([](Request&, ResponseWriter&) {});
  const Status st = other.Listen("127.0.0.1", port_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: ", 0), 0u)
      << st.error().Text();
}

}  // namespace
}  // namespace tovra::dashboard
