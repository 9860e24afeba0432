// When a rotation is due, the key birth seed, the back-off and the two
// report blocks.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/cloud/rotation_state.h"
#include "internal/controlplane/rotation_service.h"
#include "internal/testutil/temp_env.h"

namespace tovra::controlplane {
namespace {

using namespace std::chrono_literals;
constexpr auto kDay = 24h;

struct Rig {
  testutil::TempEnv env;
  std::string data = env.Path("data").string();
  clock::Fake clk{std::chrono::system_clock::now()};
  Readiness ready;
  std::int64_t drawn = 0;  // the random draw
  RotationServiceOptions Options(std::optional<std::int64_t> days) {
    RotationServiceOptions o;
    o.data_dir = data;
    o.max_age_days = days;
    o.clock = &clk;
    o.random = [this](std::int64_t n) { return std::min(drawn, n - 1); };
    return o;
  }
  void KeyFileAged(std::chrono::hours age) {
    testutil::WriteFile(env.Path("data/keys/tovra.key"), "key");
    const auto t = std::chrono::system_clock::to_time_t(clk.Now().wall - age);
    const timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, env.Path("data/keys/tovra.key").c_str(), ts, 0), 0);
  }
  void State(cloud::RotationState s) { ASSERT_TRUE(cloud::SaveRotationState(data, s)); }
};

TEST(RotationService, MaxAgeRule) {
  struct Case {
    std::optional<std::int64_t> days;
    std::chrono::hours want;
    bool disabled;
  };
  const std::vector<Case> cases = {{std::nullopt, 90 * kDay, false}, {0, 0h, true},       {3, 7 * kDay, false},
                                   {-2, 7 * kDay, false},            {7, 7 * kDay, false}, {30, 30 * kDay, false}};
  for (const auto& c : cases) {
    MaxAge m = ResolveRotationMaxAge(c.days);
    EXPECT_EQ(m.age, c.want) << (c.days ? *c.days : -999);
    EXPECT_EQ(m.disabled, c.disabled);
  }
}

TEST(RotationService, DueCases) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> days;
    std::chrono::hours key_age;  // key_created_at this far back
    std::string phase;
    std::chrono::hours jitter;
    bool want;
  };
  const std::vector<Case> cases = {
      {"3 days becomes 7: an 8-day key is due", 3, 8 * kDay, "idle", 0h, true},
      {"3 days becomes 7: a 6-day key is not", 3, 6 * kDay, "idle", 0h, false},
      {"89 days with 2 days of jitter", std::nullopt, 89 * kDay, "idle", 2 * kDay, true},
      {"89 days without jitter", std::nullopt, 89 * kDay, "idle", 0h, false},
      {"disabled ignores age", 0, 400 * kDay, "idle", 0h, false},
      {"disabled still resumes", 0, 1 * kDay, "pending_commit", 0h, true},
      {"blocked is not resumed by phase", std::nullopt, 1 * kDay, "blocked", 0h, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.drawn = std::chrono::nanoseconds(c.jitter).count();
    cloud::RotationState s;
    s.phase = c.phase;
    s.key_created_at = rig.clk.Now().wall - c.key_age;
    rig.State(s);
    RotationService svc([] { return Status{}; }, rig.ready, rig.Options(c.days));
    EXPECT_EQ(svc.Due(), c.want) << c.name;
  }
}

TEST(RotationService, JitterIsBelowATenthOfTheMaximumAge) {
  Rig rig;
  rig.drawn = std::numeric_limits<std::int64_t>::max();
  RotationService svc([] { return Status{}; }, rig.ready, rig.Options(std::nullopt));
  EXPECT_EQ(svc.jitter(), std::chrono::nanoseconds(std::chrono::nanoseconds(90 * kDay).count() / 10 - 1));
  RotationService off([] { return Status{}; }, rig.ready, rig.Options(0));
  EXPECT_EQ(off.jitter(), 0ns);
}

TEST(RotationService, SeedsBirthFromTheKeyFileAndRotatesWithBackoff) {
  Rig rig;
  rig.drawn = std::numeric_limits<std::int64_t>::max();
  rig.KeyFileAged(100 * kDay);
  rig.ready.Raise();
  int rotations = 0;
  std::vector<std::chrono::nanoseconds> waits;
  RotationServiceOptions o = rig.Options(std::nullopt);
  o.sleep = [&](std::stop_token, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return waits.size() < 8;
  };
  RotationService svc(
      [&]() -> Status {
        ++rotations;
        return Fail(Error("control plane down"));
      },
      rig.ready, o);
  svc.Start();
  svc.Stop();
  auto loaded = cloud::LoadRotationState(rig.data);
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rig.clk.Now().wall - loaded.state.key_created_at),
            std::chrono::duration_cast<std::chrono::seconds>(100 * kDay));
  EXPECT_EQ(rotations, 8);
  // backoff + a draw below a third (the draw saturates at its top here).
  const std::vector<std::chrono::nanoseconds> want = {30s + 10s - 1ns,   60s + 20s - 1ns,   120s + 40s - 1ns,
                                                      240s + 80s - 1ns,  480s + 160s - 1ns, 900s + 300s - 1ns,
                                                      900s + 300s - 1ns, 900s + 300s - 1ns};
  EXPECT_EQ(waits, want);
}

TEST(RotationService, Blocks) {
  Rig rig;
  RotationService svc([] { return Status{}; }, rig.ready, rig.Options(0));
  EXPECT_FALSE(svc.HealthBlock());  // no key file: both omitted
  EXPECT_FALSE(svc.HeartbeatBlock());
  rig.KeyFileAged(0h);
  cloud::RotationState s;
  s.key_created_at = rig.clk.Now().wall - 49h;
  s.last_rotated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  s.last_error = "retire: 503";
  s.last_error_class = "service_unavailable";
  s.phase = "";
  rig.State(s);
  EXPECT_EQ(*svc.HeartbeatBlock(), R"({"rotation_state":"idle","age_days":2,"last_error_class":"service_unavailable"})");
  const std::string h = *svc.HealthBlock();
  EXPECT_TRUE(h.starts_with(
      R"({"rotation":{"state":"idle","last_rotated_at":"2023-11-14T22:13:20Z","last_error":"retire: 503","disabled":true},"created_at":")"))
      << h;
  EXPECT_TRUE(h.ends_with(R"(","age_days":2})")) << h;
  testutil::WriteFile(rig.env.Path("data/keys/rotation-state.json"), "{");
  EXPECT_EQ(*svc.HeartbeatBlock(), R"({"rotation_state":"blocked"})");
  EXPECT_TRUE(svc.HealthBlock()->starts_with(
      R"({"rotation":{"state":"blocked","last_error":"rotation state unreadable: rotation-state.json is corrupt)"));
  EXPECT_FALSE(svc.Due());
}

}  // namespace
}  // namespace tovra::controlplane
