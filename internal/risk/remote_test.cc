#include "internal/risk/remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/log/capture_test.h"
#include "internal/log/log.h"

namespace tovra::risk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Received {
  std::string method, target, headers, body;
};

// A loopback HTTP/1.1 server for one test: each connection gets the
// handler's raw answer for its request.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const Received&)>;
  explicit LoopbackServer(Handler h, const char* addr = "127.0.0.1") : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(const char* host = "127.0.0.1") const { return fmt::format("http://{}:{}", host, port_); }
  std::vector<Received> requests() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      std::size_t header_end = std::string::npos;
      std::size_t want = 0;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
          header_end = in.find("\r\n\r\n");
          if (header_end == std::string::npos) continue;
          auto at = in.find("Content-Length: ");
          if (at != std::string::npos && at < header_end) want = std::stoul(in.substr(at + 16));
        }
        if (in.size() >= header_end + 4 + want) break;
      }
      Received r;
      if (header_end != std::string::npos) {
        std::string head = in.substr(0, header_end);
        auto sp = head.find(' ');
        auto sp2 = head.find(' ', sp + 1);
        r.method = head.substr(0, sp);
        r.target = head.substr(sp + 1, sp2 - sp - 1);
        r.headers = head;
        r.body = in.substr(header_end + 4);
      }
      {
        std::lock_guard l(mu_);
        received_.push_back(r);
      }
      std::string out = handler_(r);
      std::size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;
};

std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                     status, body.size(), extra, body);
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel("debug");
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    log::SetLevel("info");
  }
  std::string Logs() {
    std::string all;
    for (const auto& w : capture_->Writes()) all += w;
    return all;
  }
  Score Local() {
    Score s;
    s.value = 72;
    s.base_score = 50;
    s.arg_boost = 22;
    s.context_boost = 3;
    s.level = "high";
    s.reasons = {"local reason"};
    s.tool_class = ToolClass::kMutating;
    return s;
  }
  std::unique_ptr<RemoteScorer> Scorer(const std::string& url, std::int64_t timeout_ms = 2000) {
    RemoteConfig c;
    c.url = url;
    c.api_key = "test-api-key";
    c.customer_id = "cust";
    c.enabled = true;
    c.timeout_ms = timeout_ms;
    RemoteScorerOptions o;
    o.masker = [](std::string_view text) {
      std::string out(text);
      for (std::size_t at; (at = out.find("SENSITIVE")) != std::string::npos;) out.replace(at, 9, "[masked]");
      return out;
    };
    return NewRemoteScorer(clk_, &c, std::move(o));
  }

  clock::Fake clk_{std::chrono::system_clock::time_point(seconds(1'800'000'000))};
  std::shared_ptr<log::CaptureWriter> capture_;
};

const std::string kArgs = R"({"path":"/data/SENSITIVE-file","note":"SENSITIVE words here","_resolved_paths":["/x"]})";

TEST_F(RemoteTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<std::string(const Received&)> answer;
    int value;
    std::string level;
    std::vector<std::string> reasons;
    bool enriched;
  };
  const std::string big(kMaxRemoteResponseBytes + 1, ' ');
  const std::vector<Case> cases = {
      {"higher remote", [](const Received&) {
         return Answer(200, R"({"score":90,"risk_level":"severe","violations":["v1","v2"],"reasoning":"because",
                               "event_id":"e1","scoring_source":"gnn","gnn_score":0.5})");
       }, 90, "severe", {"local reason", "v1", "v2", "remote: because"}, true},
      {"lower remote", [](const Received&) { return Answer(200, R"({"score":40,"risk_level":"low"})"); },
       72, "low", {"local reason"}, true},
      {"no score", [](const Received&) { return Answer(200, R"({})"); }, 72, "high", {"local reason"}, true},
      {"status 500", [](const Received&) { return Answer(500, R"({"score":99})"); }, 72, "high",
       {"local reason"}, false},
      {"not json", [](const Received&) { return Answer(200, "<html>"); }, 72, "high", {"local reason"}, false},
      {"score not an integer", [](const Received&) { return Answer(200, R"({"score":"high"})"); }, 72, "high",
       {"local reason"}, false},
      {"oversized", [&big](const Received&) { return Answer(200, R"({"score":99})" + big); }, 72, "high",
       {"local reason"}, false},
      {"timeout", [](const Received&) {
         std::this_thread::sleep_for(milliseconds(600));
         return Answer(200, R"({"score":99})");
       }, 72, "high", {"local reason"}, false},
  };
  for (const auto& c : cases) {
    LoopbackServer srv(c.answer);
    auto scorer = Scorer(srv.URL(), 300);
    ASSERT_NE(scorer, nullptr);
    Score s = scorer->EnhanceScore(Local(), "write_file", kArgs, "agent-1", "fs", nullptr);
    EXPECT_EQ(s.value, c.value) << c.name;
    EXPECT_EQ(s.level, c.level) << c.name;
    EXPECT_EQ(s.reasons, c.reasons) << c.name;
    EXPECT_EQ(s.remote_enrichment != nullptr, c.enriched) << c.name;
    if (c.enriched) {
      EXPECT_EQ(s.context_boost, 0) << c.name;
      EXPECT_EQ(s.tool_class, ToolClass::kUnknown) << c.name;
      EXPECT_EQ(s.base_score, 50) << c.name;
    } else {
      EXPECT_EQ(s.context_boost, 3) << c.name;
      EXPECT_EQ(s.tool_class, ToolClass::kMutating) << c.name;
    }
  }
  // Nothing of the arguments reached a log line, masked or not.
  const std::string logs = Logs();
  EXPECT_EQ(logs.find("SENSITIVE"), std::string::npos);
  EXPECT_EQ(logs.find("/data/"), std::string::npos);
  EXPECT_EQ(logs.find("words here"), std::string::npos);
  EXPECT_EQ(logs.find("because"), std::string::npos);
  EXPECT_NE(logs.find("remote risk: API returned 500, falling back to local score"), std::string::npos);
  EXPECT_NE(logs.find("remote risk: API unreachable, falling back to local score"), std::string::npos);
  EXPECT_NE(logs.find("remote risk: failed to parse response"), std::string::npos);
  EXPECT_NE(logs.find("remote risk: action=mcp:fs:write_file.invoke local=72 remote=90"), std::string::npos);
}

TEST_F(RemoteTest, RequestCarriesMaskedArguments) {
  LoopbackServer srv([](const Received&) { return Answer(200, R"({"score":1})"); });
  auto scorer = Scorer(srv.URL() + "/api");
  ASSERT_NE(scorer, nullptr);
  EventContext ctx;
  ctx.agent_id = "agent-1";
  ctx.session_id = "sess";
  ctx.server_name = "fs";
  ctx.transport = "stdio";
  ctx.preceding_actions = {"a1"};
  scorer->EnhanceScore(Local(), "write_file", kArgs, "agent-1", "fs", &ctx);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/events");
  EXPECT_NE(reqs[0].headers.find("X-API-Key: test-api-key"), std::string::npos);
  EXPECT_NE(reqs[0].headers.find("Content-Type: application/json"), std::string::npos);
  const std::string& body = reqs[0].body;
  EXPECT_EQ(body.find("SENSITIVE"), std::string::npos) << body;
  EXPECT_EQ(body.find("_resolved_paths"), std::string::npos) << body;
  const std::string want = std::string(R"({"event_id":"fs:write_file:1800000000000","customer_id":"cust",)") +
                           R"("agent_id":"agent-1","action":"mcp:fs:write_file.invoke",)" +
                           R"("metadata":{"local_level":"high","local_score":72},)" +
                           R"("timestamp":"2027-01-15T08:00:00Z",)" +
                           R"("agent":{"agent_id":"agent-1","agent_type":"generic","framework":"tovra-proxy"},)" +
                           R"("session":{"session_id":"sess"},)" +
                           R"("target":{"resource_type":"file","resource_id":"/data/[masked]-file","sensitivity_level":1},)" +
                           R"("parameters":{"note":"[masked] words here","path":"/data/[masked]-file"},)" +
                           R"("mcp_context":{"server_name":"fs","transport":"stdio","is_verified":false},)" +
                           R"("preceding_actions":["a1"]})";
  EXPECT_EQ(body, want);
}

TEST_F(RemoteTest, MaskerThatFailsClosedSendsNoParameters) {
  LoopbackServer srv([](const Received&) { return Answer(200, R"({"score":1})"); });
  RemoteConfig c;
  c.url = srv.URL();
  c.enabled = true;
  RemoteScorerOptions o;
  o.masker = [](std::string_view) { return std::string("[tovra:redacted:unmaskable-secret-detected]"); };
  auto scorer = NewRemoteScorer(clk_, &c, std::move(o));
  scorer->EnhanceScore(Local(), "t", R"({"path":"/secret/place"})", "", "s", nullptr);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("parameters":{})"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].body.find("/secret/place"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].headers.find("X-API-Key"), std::string::npos);
}

TEST_F(RemoteTest, Redirects) {
  LoopbackServer other([](const Received&) { return Answer(200, R"({"score":99})"); });
  const std::string elsewhere = other.URL("localhost");
  LoopbackServer srv([&](const Received& r) {
    if (r.target == "/events") return Answer(307, "", "Location: /moved\r\n");
    if (r.target == "/moved") return Answer(307, "", "Location: " + elsewhere + "/events\r\n");
    return Answer(404, "");
  });
  auto scorer = Scorer(srv.URL());
  Score s = scorer->EnhanceScore(Local(), "t", "{}", "", "s", nullptr);
  EXPECT_EQ(s.value, 72);  // the cross-origin hop was refused
  EXPECT_EQ(srv.requests().size(), 2u);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_NE(Logs().find("refused destination"), std::string::npos);

  LoopbackServer same([&](const Received& r) {
    if (r.target == "/events") return Answer(308, "", "Location: /final\r\n");
    return Answer(200, R"({"score":88})");
  });
  auto followed = Scorer(same.URL());
  EXPECT_EQ(followed->EnhanceScore(Local(), "t", "{}", "", "s", nullptr).value, 88);
  auto reqs = same.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);

  LoopbackServer loop([](const Received&) { return Answer(302, "", "Location: /events\r\n"); });
  EXPECT_EQ(Scorer(loop.URL())->EnhanceScore(Local(), "t", "{}", "", "s", nullptr).value, 72);
  EXPECT_EQ(loop.requests().size(), 10u);
  EXPECT_NE(Logs().find("stopped after 10 redirects"), std::string::npos);
}

TEST_F(RemoteTest, ConfigurationAtLoad) {
  struct Case {
    std::string url;
    bool enabled;
    bool built;
  };
  const std::vector<Case> cases = {
      {"https://risk.example.com", true, true}, {"http://127.0.0.1:9", true, true},
      {"http://localhost:9", true, true},       {"http://[::1]:9", true, true},
      {"http://risk.example.com", true, false}, {"ftp://risk.example.com", true, false},
      {"https://user:pw@risk.example.com", true, false}, {"not a url", true, false},
      {"", true, false},                        {"https://risk.example.com", false, false},
  };
  for (const auto& c : cases) {
    RemoteConfig cfg;
    cfg.url = c.url;
    cfg.enabled = c.enabled;
    EXPECT_EQ(NewRemoteScorer(clk_, &cfg) != nullptr, c.built) << c.url;
  }
  EXPECT_EQ(NewRemoteScorer(clk_, nullptr), nullptr);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("remote risk API configured: https://risk.example.com"), std::string::npos);
  EXPECT_NE(logs.find("remote risk API refused: risk_api.url must be https, or http to a loopback address"),
            std::string::npos);
  EXPECT_EQ(logs.find("pw@"), std::string::npos);

  // Through the policy: an engine with a refused URL scores locally.
  RiskConfig rc;
  rc.remote_api = RemoteConfig{.url = "http://risk.example.com", .enabled = true};
  auto engine = NewEngineFromPolicy(clk_, &rc);
  EXPECT_EQ(engine->remote(), nullptr);
  Score local = Local();
  EXPECT_EQ(engine->EnhanceWithRemote(local, "t", "{}", "", "s", nullptr).value, 72);
  EXPECT_EQ(RemoteConfig{}.GetTimeout(), seconds(15));
}

TEST(RemoteFieldsTest, ExtractFieldsAndTarget) {
  auto f = ExtractFields(R"({"customer_email":"x","Card-Number":"y","plain":1})");
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[0], (ClassifiedField{"customer_email", "pii"}));
  EXPECT_EQ(f[1], (ClassifiedField{"Card-Number", "financial"}));
  EXPECT_TRUE(ExtractFields("").empty());
  EXPECT_TRUE(ExtractFields("{}").empty());
  EXPECT_TRUE(ExtractFields("[1]").empty());

  struct Case {
    std::string server;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"postgres", "database"}, {"my-db-tools", "database"}, {"weather", "service"}, {"GitHub", "repository"},
      {"s3", "object_store"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractTarget(c.server, "t", "{}", {}).resource_type, c.type) << c.server;
  auto t = ExtractTarget("fs", "t", R"({"file":"b","url":"a"})", {{"k", "auth"}, {"j", "pii"}});
  EXPECT_EQ(t.resource_id, "a");
  EXPECT_EQ(t.sensitivity_level, 4);

  EventContext ctx;
  EXPECT_EQ(RemoteActionName("My Server", "read-file", nullptr), "mcp:my_server:read_file.invoke");
  EXPECT_EQ(RemoteActionName("My Server", "read-file", &ctx), "mcp:my_server:read_file.invoke");
  ctx.server_name = "S";
  ctx.tool_name = "T";
  EXPECT_EQ(RemoteActionName("x", "y", &ctx), "mcp:S:T.invoke");
  ctx.canonical_action = "file.write";
  EXPECT_EQ(RemoteActionName("x", "y", &ctx), "file.write");
}

}  // namespace
}  // namespace tovra::risk
