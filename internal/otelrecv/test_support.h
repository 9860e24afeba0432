// Test helpers of the receiver's tests: a process-wide drop counter, fake
// peer and session resolvers, and a raw loopback HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/otelrecv/peer.h"

namespace tovra::otelrecv::testing {

// Installs a fresh process-wide drop counter for the test.
class DropsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::ResetDefaultForTesting();
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
  }
  void TearDown() override { drops::ResetDefaultForTesting(); }
  std::uint64_t Dropped(std::string_view layer, std::string_view reason) const {
    std::uint64_t n = 0;
    for (const auto& c : counter_->DroppedByReason()) {
      if (c.layer == layer && c.reason == reason) n += c.count;
    }
    return n;
  }
  std::shared_ptr<drops::Counter> counter_;
};

// Answers one pid for every remote (or an error), counting the lookups.
class FakePeers final : public PeerResolver {
 public:
  explicit FakePeers(std::int64_t pid) : pid_(pid) {}
  Result<std::int64_t> OwnerPIDByPort(std::string_view, int, const pidlookup::Endpoint&) const override {
    lookups.fetch_add(1);
    if (fail.load()) return Fail(Error("pidlookup: owner lookup could not finish"));
    return pid_;
  }
  mutable std::atomic<int> lookups{0};
  std::atomic<bool> fail{false};

 private:
  std::int64_t pid_;
};

// Sessions by pid, ended sessions by root pid, and claims judged "others"
// when listed in others.
class FakeSessions final : public SessionResolver {
 public:
  std::optional<unisession::EndedSession> EndedSessionByRootPID(std::int64_t pid) override {
    auto it = ended.find(pid);
    if (it == ended.end()) return std::nullopt;
    return it->second;
  }
  unisession::HarnessClaim JudgeHarnessClaim(std::string_view claim, std::int64_t, std::string_view) override {
    return others.count(std::string(claim)) != 0 ? unisession::HarnessClaim::kOthers
                                                 : unisession::HarnessClaim::kUnknown;
  }
  std::optional<unisession::Session> SessionByPID(std::int64_t pid) override {
    auto it = live.find(pid);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  bool OffersEnsureRoot() const override { return !minted.empty(); }
  std::optional<unisession::Session> EnsureRoot(std::int64_t pid, std::int64_t) override {
    auto it = minted.find(pid);
    if (it == minted.end()) return std::nullopt;
    return it->second;
  }
  static unisession::Session Make(std::string id, std::int64_t root, std::string platform) {
    unisession::Session s;
    s.id = std::move(id);
    s.root_pid = root;
    s.platform = std::move(platform);
    return s;
  }
  std::map<std::int64_t, unisession::Session> live, minted;
  std::map<std::int64_t, unisession::EndedSession> ended;
  std::map<std::string, int> others;
};

// A loopback TCP connection to "ip:port".
inline int Dial(std::string_view addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(addr.substr(colon + 1)))));
  inet_pton(AF_INET, std::string(addr.substr(0, colon)).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// Reads one response (Content-Length framed); waits at most 10 s.
inline RawResponse ReadResponse(int fd) {
  RawResponse r;
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t header_end = std::string::npos;
  std::size_t want = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (header_end != std::string::npos && buf.size() >= header_end + 4 + want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = buf.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(buf.data(), header_end);
      const auto sp = head.find(' ');
      r.status = std::stoi(std::string(head.substr(sp + 1, 3)));
      std::size_t pos = head.find("\r\n");
      while (pos != std::string::npos && pos < head.size()) {
        const auto next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next == std::string::npos ? head.npos : next - pos - 2);
        const auto c = line.find(':');
        if (c != std::string::npos) {
          std::string k(line.substr(0, c));
          for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string_view v = line.substr(c + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          r.headers[k] = std::string(v);
        }
        pos = next;
      }
      if (auto it = r.headers.find("content-length"); it != r.headers.end()) want = std::stoul(it->second);
    }
  }
  if (header_end != std::string::npos) r.body = buf.substr(header_end + 4, want);
  if (!r.closed && r.headers.count("connection") != 0 && r.headers["connection"] == "close") {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) {
      char tmp[16];
      r.closed = ::recv(fd, tmp, sizeof tmp, 0) <= 0;
    }
  }
  return r;
}

// One request on a new connection.
inline RawResponse Exchange(std::string_view addr, std::string_view request) {
  const int fd = Dial(addr);
  if (fd < 0) return {};
  SendAll(fd, request);
  RawResponse r = ReadResponse(fd);
  ::close(fd);
  return r;
}

// A POST with the given headers and body.
inline std::string Post(std::string_view path, std::string_view content_type, std::string_view body,
                        std::string_view extra_headers = "", std::string_view host = "127.0.0.1") {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += std::string(extra_headers);
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace tovra::otelrecv::testing
