#include "internal/httpserve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::httpserve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A connected loopback socket to addr ("127.0.0.1:port"), or -1.
int Dial(const std::string& addr) {
  auto parsed = ParseLoopbackAddr(addr);
  if (!parsed) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(parsed->port);
  inet_pton(AF_INET, parsed->host.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes; "<timeout>" when it kept the
// connection open for 5 s without closing.
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out + "<timeout>";
    return out;
  }
}

std::string Exchange(const std::string& addr, std::string_view request) {
  int fd = Dial(addr);
  if (fd < 0) return "<no connection>";
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadToClose(fd);
  close(fd);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  // Starts a server on an ephemeral loopback port.
  void StartServer(Limits limits = {}) {
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [this](const Request& r) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back(r);
          }
          if (r.path == "/throw") throw std::runtime_error("boom");
          if (r.path == "/badstatus") return Response{42, "", "x"};
          return Response{200, "application/x-test", "answer for " + r.path + "\n"};
        },
        limits);
    auto st = server_->Start(task::Background());
    ASSERT_TRUE(st) << st.error().Text();
    addr_ = server_->Addr();
  }
  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Request> seen_;
  std::unique_ptr<Server> server_;
  std::string addr_;
};

TEST_F(ServerTest, AnswersAGetWithTheHandlersResponseAndCloses) {
  StartServer();
  ASSERT_THAT(addr_, StartsWith("127.0.0.1:"));
  EXPECT_NE(addr_, "127.0.0.1:0");
  const std::string got =
      Exchange(addr_,
               "GET /debug/pprof/heap?debug=1&gc=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: application/x-test\r\n"));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(got, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 29\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nanswer for /debug/pprof/heap\n"));
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/debug/pprof/heap?debug=1&gc=1");
  EXPECT_EQ(seen[0].path, "/debug/pprof/heap");
  EXPECT_EQ(seen[0].query, "debug=1&gc=1");
}

TEST_F(ServerTest, RefusesWhatIsNotABoundedGetWithoutCallingTheHandler) {
  StartServer();
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string header;  // also expected, when not empty
  };
  std::string many_fields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  const std::vector<Case> cases = {
      {"post", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Allow: GET\r\n"},
      {"head", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET\r\n"},
      {"body", "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large", ""},
      {"chunked body", "GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      {"large header", "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"many fields", many_fields, "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string got = Exchange(addr_, tc.request);
    EXPECT_THAT(got, StartsWith(tc.status_line + "\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    if (!tc.header.empty()) {
      EXPECT_THAT(got, HasSubstr(tc.header));
    }
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ServerTest, AFailingHandlerIsAnsweredWith500) {
  StartServer();
  for (const char* path : {"/throw", "/badstatus"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(Exchange(addr_, std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n"),
                StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  }
  // The server still serves after both.
  EXPECT_THAT(Exchange(addr_, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, AClientThatStallsIsClosedAtTheReadDeadlineWithoutAnswer) {
  Limits limits;
  limits.read_deadline = 200ms;
  StartServer(limits);
  for (std::string_view sent : {std::string_view(""), std::string_view("GET / HTTP/1.1\r\nHost: a")}) {
    SCOPED_TRACE(std::string(sent));
    EXPECT_EQ(Exchange(addr_, sent), "");
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedUnanswered) {
  Limits limits;
  limits.max_connections = 1;
  StartServer(limits);
  int held = Dial(addr_);
  ASSERT_GE(held, 0);
  // The held connection is accepted first; the next one finds the cap.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Exchange(addr_, "GET /second HTTP/1.1\r\nHost: a\r\n\r\n"), "");
  close(held);
  // Once the held connection is gone its slot is free again.
  std::string got;
  for (int i = 0; i < 100 && !got.starts_with("HTTP/1.1 200"); ++i) {
    got = Exchange(addr_, "GET /third HTTP/1.1\r\nHost: a\r\n\r\n");
    if (!got.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/third");
}

TEST_F(ServerTest, StopClosesTheListenerAndOpenConnectionsAndJoins) {
  StartServer();
  int held = Dial(addr_);
  ASSERT_GE(held, 0);
  std::this_thread::sleep_for(50ms);
  server_->Stop();
  EXPECT_EQ(ReadToClose(held), "");
  close(held);
  EXPECT_EQ(Dial(addr_), -1);
  server_->Stop();  // again: nothing
  auto again = server_->Start(task::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "httpserve: server already started");
}

TEST_F(ServerTest, TheEndOfItsContextStopsServing) {
  server_ = std::make_unique<Server>("127.0.0.1:0", [](const Request&) { return Response{}; });
  task::Context ctx = task::WithCancel(task::Background());
  ASSERT_TRUE(server_->Start(ctx));
  const std::string addr = server_->Addr();
  ASSERT_THAT(Exchange(addr, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));
  ctx.Cancel();
  bool refused = false;
  for (int i = 0; i < 250 && !refused; ++i) {
    int fd = Dial(addr);
    refused = fd < 0;
    if (fd >= 0) {
      close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(refused);
  server_->Stop();
}

TEST_F(ServerTest, StartFailsOnABusyPortAndOnAnAddressThatIsNotLoopback) {
  StartServer();
  Server second(addr_, [](const Request&) { return Response{}; });
  auto busy = second.Start(task::Background());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "listen tcp " + addr_ + ": bind: Address already in use");
  EXPECT_TRUE(IsExist(busy.error()) || Is(busy.error(), std::errc::address_in_use));
  EXPECT_EQ(second.Addr(), "");

  for (const char* addr : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0", "localhost:0"}) {
    SCOPED_TRACE(addr);
    Server s(addr, [](const Request&) { return Response{}; });
    auto st = s.Start(task::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrNotLoopback)) << st.error().Text();
    EXPECT_EQ(s.Addr(), "");
  }
}

}  // namespace
}  // namespace tovra::httpserve
