// The token refresh schedule: 30 s doubling to 900 s after failures, the
// half-life after a success, and the adoption of an offered successor.
#include <deque>

#include <gtest/gtest.h>

#include "internal/controlplane/token_refresh.h"
#include "internal/testutil/temp_env.h"

namespace tovra::controlplane {
namespace {

using namespace std::chrono_literals;

class FakeExchanger : public TokenExchanger {
 public:
  clock::Fake& clk;
  std::deque<Result<cloud::ExchangeResult>> answers;
  std::chrono::nanoseconds life{0};
  cloud::EphemeralWindow window;
  std::string token;
  int calls = 0;
  explicit FakeExchanger(clock::Fake& c) : clk(c) {}
  Result<cloud::ExchangeResult> ExchangeAssertion() override {
    ++calls;
    auto r = answers.empty() ? Result<cloud::ExchangeResult>(Fail(Error("down"))) : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (r) {
      const auto now = clk.Now().wall;
      window = {now, now + std::chrono::duration_cast<std::chrono::system_clock::duration>(life), true};
    }
    return r;
  }
  cloud::EphemeralWindow Window() const override { return window; }
  void SetToken(std::string t) override { token = std::move(t); }
  std::string APIURL() const override { return "http://127.0.0.1:1"; }
};

TEST(TokenRefresh, WaitsAfterFailuresAndAtHalfLife) {
  struct Case {
    const char* name;
    std::vector<bool> ok;  // per exchange
    std::chrono::seconds life;
    std::vector<std::chrono::nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"six failures", {false, false, false, false, false, false, false}, 0s, {30s, 60s, 120s, 240s, 480s, 900s, 900s}},
      {"ten minutes", {true}, 600s, {300s}},
      {"ninety seconds", {true}, 90s, {60s}},
      {"failure after success", {true, false, false}, 600s, {300s, 30s, 60s}},
  };
  for (const auto& c : cases) {
    clock::Fake clk(std::chrono::system_clock::now());
    FakeExchanger ex(clk);
    ex.life = c.life;
    for (bool ok : c.ok) {
      ex.answers.push_back(ok ? Result<cloud::ExchangeResult>(cloud::ExchangeResult{})
                              : Result<cloud::ExchangeResult>(Fail(Error("refused"))));
    }
    Readiness ready;
    ready.Raise();
    std::vector<std::chrono::nanoseconds> waits;
    TokenRefreshOptions o;
    o.clock = &clk;
    o.sleep = [&](std::stop_token, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return waits.size() < c.want.size();
    };
    TokenRefreshService svc(ex, ready, o);
    svc.Start();
    svc.Stop();
    EXPECT_EQ(waits, c.want) << c.name;
  }
}

TEST(TokenRefresh, NeverReadyMeansNoExchange) {
  clock::Fake clk(std::chrono::system_clock::now());
  FakeExchanger ex(clk);
  Readiness ready;
  TokenRefreshService svc(ex, ready, TokenRefreshOptions{.clock = &clk});
  svc.Start();
  svc.Stop();
  EXPECT_EQ(ex.calls, 0);
}

TEST(TokenRefresh, SuccessorAdoptionAndThePersistProbe) {
  testutil::TempEnv env;
  clock::Fake clk(std::chrono::system_clock::now());
  FakeExchanger ex(clk);
  ex.life = 3600s;
  Readiness ready;
  int writes = 0;
  bool fail = true;
  TokenRefreshOptions o;
  o.clock = &clk;
  o.config_path = env.Path("config.yaml").string();
  o.persist_token = [&](const std::string&, std::string_view, std::string_view) -> Status {
    ++writes;
    if (fail) return Fail(Error("disk full"));
    return {};
  };
  TokenRefreshService svc(ex, ready, o);
  ex.answers = {cloud::ExchangeResult{}};
  svc.Step(30s);
  EXPECT_EQ(writes, 0);  // no successor: the file is not touched
  ex.answers = {cloud::ExchangeResult{"svc-2", clk.Now().wall + 24h}};
  svc.Step(30s);
  EXPECT_EQ(ex.token, "svc-2");
  EXPECT_EQ(svc.TokenPersistError(), "rotated service token not persisted to " + o.config_path + ": disk full");
  auto probe = ProbeFirstNonEmpty([] { return std::string("registration text"); }, [&] { return svc.TokenPersistError(); });
  EXPECT_EQ(probe(), "registration text");
  EXPECT_EQ(ProbeFirstNonEmpty([] { return std::string(); }, [&] { return svc.TokenPersistError(); })(),
            svc.TokenPersistError());
  fail = false;
  ex.answers = {cloud::ExchangeResult{"svc-3", clk.Now().wall + 24h}};
  svc.Step(30s);
  EXPECT_EQ(svc.TokenPersistError(), "");
}

}  // namespace
}  // namespace tovra::controlplane
