// The remote risk scorer that build step 1 wires from the policy file sends
// the tool arguments through the hub's masker: a loopback listener records
// what would leave the host, and no planted credential is in it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/hub_masking_fixture.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/paths/paths.h"
#include "internal/risk/remote.h"

namespace tovra::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Answers every request on 127.0.0.1 with a fixed JSON body and keeps the
// raw bytes of what it received.
class RecordingListener {
 public:
  explicit RecordingListener(std::string answer_body) : answer_(std::move(answer_body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "loopback listener";
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[16384];
      while (true) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto at = in.find("Content-Length: ");
        const std::size_t want = at != std::string::npos && at < end ? std::stoul(in.substr(at + 16)) : 0;
        if (in.size() >= end + 4 + want) break;
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(in);
      }
      const std::string out = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          answer_.size(), answer_);
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

using RiskRemoteEgressTest = HubMaskingFixture;

TEST_F(RiskRemoteEgressTest, TheRemoteScorerOfStepOneSendsMaskedArguments) {
  RecordingListener api(R"({"score": 91, "risk_level": "critical", "reasoning": "remote says so"})");
  auto app = Build(fmt::format(R"({{"risk": {{"risk_api": {{"url": "{}", "api_key": "api-key-1",
      "customer_id": "cust-7", "enabled": true, "timeout_ms": 5000}}}}}})",
                               api.URL()));
  ASSERT_NE(app, nullptr);
  const auto& engine = app->parts().risk_engine;
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(engine->remote(), nullptr);

  // Credentials in the forms agents write them: some only the structural
  // rules know (a flag value, URL user-info), some the content scan knows.
  const std::string aws_key = "AKIAQYLPMN5HHHFPZAM2";
  const std::string flag_secret = "Sup3rS3cretPassw0rd!x";
  const std::string bearer = "ghp_R8xk2vQw9LmN4pT7zY1aB3cD5eF6gH0iJ2kL";
  const std::string url_pass = "hunter2hunter2zz";
  auto object = [](std::initializer_list<std::pair<std::string, std::string>> members) {
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : members) w.StringField(k, v);
    w.EndObject();
    return *w.Finish();
  };
  struct Case {
    std::string name, args;
    std::vector<std::string> secrets, kept;
  };
  const std::vector<Case> cases = {
      {"shell line with every form",
       object({{"command", fmt::format("AWS_ACCESS_KEY_ID={} mysql --password={} -h db.internal && curl -H "
                                       "'Authorization: Bearer {}' https://deploy:{}@git.example.com/repo.git",
                                       aws_key, flag_secret, bearer, url_pass)},
               {"description", "deploy the service"}}),
       {aws_key, flag_secret, bearer, url_pass},
       {}},
      {"flag value alone", object({{"command", fmt::format("psql --password {} -c 'select 1'", flag_secret)}}),
       {flag_secret}, {}},
      {"URL user-info in a fetch", object({{"url", fmt::format("https://ci:{}@artifacts.example.com/a", url_pass)}}),
       {url_pass}, {}},
      {"token in a nested object", R"({"env": {"GITHUB_TOKEN": ")" + bearer + R"("}, "cmd": "gh pr list"})",
       {bearer}, {}},
      {"clean arguments go as they are", object({{"command", "ls -la /tmp/build"}}), {}, {"ls -la /tmp/build"}},
  };

  risk::EventContext ctx;
  ctx.agent_id = "agent-1";
  ctx.session_id = "sess-1";
  for (const auto& c : cases) {
    const risk::Score local =
        engine->ScoreWithContext("Bash", c.args, "agent-1", &ctx, app->parts().risk_sessions.get());
    const risk::Score merged = engine->remote()->EnhanceScore(local, "Bash", c.args, "agent-1", "", &ctx);
    EXPECT_EQ(merged.value, std::max(local.value, 91)) << c.name;
  }
  app->parts().risk_sessions->Stop();

  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& sent = requests[i];
    EXPECT_THAT(sent, HasSubstr("POST /events ")) << cases[i].name;
    EXPECT_THAT(sent, HasSubstr("\"customer_id\":\"cust-7\"")) << cases[i].name;
    EXPECT_THAT(sent, HasSubstr("\"parameters\":")) << cases[i].name;
    for (const std::string& secret : cases[i].secrets) {
      EXPECT_THAT(sent, Not(HasSubstr(secret))) << cases[i].name << ": " << sent;
    }
    for (const std::string& text : cases[i].kept) EXPECT_THAT(sent, HasSubstr(text)) << cases[i].name;
  }
  // The log names the action, the sizes and the scores, never the arguments.
  const std::string logged = testutil::ReadFile(paths::LogFile());
  EXPECT_THAT(logged, HasSubstr("remote risk: action=mcp::bash.invoke"));
  for (const std::string& secret : {aws_key, flag_secret, bearer, url_pass, std::string("ls -la /tmp/build")}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tovra::daemon
