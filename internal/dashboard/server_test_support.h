// Test support: a server over a fresh data folder, driven through Handle
// with a peer and headers of the test's choosing. Test code only.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dashboard/http.h"
#include "internal/dashboard/server.h"
#include "internal/testutil/temp_env.h"

namespace tovra::dashboard::testing {

inline constexpr int kTestPort = 8080;

struct Call {
  std::string method = "GET";
  std::string target = "/health";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer = "127.0.0.1:50000";
  std::string host = "127.0.0.1:8080";
  std::string body;
  bool has_body = false;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  void Make(ServerOptions o) {
    if (o.data_dir.empty()) o.data_dir = data_.string();
    o.err = &err_;
    auto s = Server::NewWithOpts(std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = *s;
    srv_->SetHostPort(kTestPort);
  }
  RecordedResponse Do(const Call& c) {
    Request req;
    req.method = c.method;
    req.target = c.target;
    const auto q = c.target.find('?');
    req.path = c.target.substr(0, q);
    if (q != std::string::npos) req.query = c.target.substr(q + 1);
    req.peer = c.peer;
    if (!c.host.empty()) req.headers.emplace_back("Host", c.host);
    for (const auto& h : c.headers) req.headers.push_back(h);
    if (c.has_body) {
      req.read_body = [body = c.body](std::size_t cap) -> Result<std::string> {
        if (body.size() > cap) return Fail(Error(kErrBodyTooLarge));
        return body;
      };
    }
    RecordedResponse w;
    srv_->Handle(req, w);
    return w;
  }
  std::string Bearer() const { return "Bearer " + srv_->DashboardToken(); }

  testutil::TempEnv env_;
  std::filesystem::path data_ = env_.Path("data");
  std::ostringstream err_;
  std::shared_ptr<Server> srv_;
};

}  // namespace tovra::dashboard::testing
