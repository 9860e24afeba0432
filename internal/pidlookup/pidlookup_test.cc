#include "internal/pidlookup/pidlookup.h"

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::pidlookup {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

Endpoint Local(std::string_view ip, int port) { return Endpoint{netaddr::ParseAddr(ip), port}; }

// Platform hooks with a clock that moves only when told, and warnings kept.
struct Env {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> warnings;
  Hooks hooks = PlatformHooks();
  Env() {
    hooks.now = [this] { return now; };
    hooks.sleep = [this](std::chrono::nanoseconds d) {
      now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    };
    hooks.warn = [this](std::string_view l) { warnings.emplace_back(l); };
  }
  void Install() { SetHooksForTesting(hooks); }
};

TEST(PidlookupTest, ClientOutcomesOnThisBuild) {
  struct Case {
    std::string remote;
    Endpoint local;
    ClientOutcome want;
  };
  const std::vector<Case> cases = {
      {"localhost:443", Local("127.0.0.1", 8080), ClientOutcome::kNotTCP},
      {"127.0.0.1", Local("127.0.0.1", 8080), ClientOutcome::kNotTCP},
      {"127.0.0.1:0", Local("127.0.0.1", 8080), ClientOutcome::kNotTCP},
      // No connection has these ends: the scan finds no owner.
      {"127.0.0.1:5000", Local("127.0.0.1", 8080), ClientOutcome::kNoOwner},
      {"[::1]:5000", Local("::1", 8080), ClientOutcome::kNoOwner},
      {"127.0.0.1:5000", Local("0.0.0.0", 8080), ClientOutcome::kIncomplete},
      {"127.0.0.1:5000", Local("::", 8080), ClientOutcome::kIncomplete},
      {"127.0.0.1:5000", Local("::ffff:0.0.0.0", 8080), ClientOutcome::kIncomplete},
      {"127.0.0.1:5000", Local("127.0.0.1", 0), ClientOutcome::kIncomplete},
  };
  for (const auto& c : cases) {
    Env env;
    env.Install();
    auto [info, outcome] = Lookup::New(42).ClientOf(c.remote, c.local);
    EXPECT_EQ(outcome, c.want) << c.remote << " " << ToString(c.local);
    EXPECT_FALSE(info);
    EXPECT_EQ(ClientCounts().outcomes[std::string(String(c.want))], 1u);
    if (c.want == ClientOutcome::kIncomplete) {
      ASSERT_EQ(env.warnings.size(), 1u);
      EXPECT_THAT(env.warnings[0], ::testing::StartsWith(
                                       "pidlookup: owner lookup for a forward-proxy client was incomplete (1 this run, "
                                       "at most one line per 30s): pidlookup: owner lookup could not finish: this "
                                       "process's end of the connection was not given (got "));
    }
  }
  EXPECT_EQ(String(static_cast<ClientOutcome>(0)), "unknown");

  // A platform without a client lookup: "unsupported", with no latency.
  Env env;
  env.hooks.client = [](std::string_view, int, const Endpoint&, std::int64_t) -> Result<std::pair<std::int64_t, bool>> {
    return Fail(Error(kErrNoClientLookup));
  };
  env.Install();
  EXPECT_EQ(Lookup::New(42).ClientOf("127.0.0.1:5000", Local("127.0.0.1", 8080)).second, ClientOutcome::kUnsupported);
  EXPECT_EQ(ClientHistogram().Total, 0u);
}

TEST(PidlookupTest, ResolvedSelfAndAmbiguousRetry) {
  Env env;
  std::vector<Result<std::pair<std::int64_t, bool>>> answers;
  env.hooks.client = [&](std::string_view, int, const Endpoint&, std::int64_t) {
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  env.hooks.describe = [](std::int64_t pid, std::int64_t) -> std::optional<ProcessInfo> {
    return ProcessInfo{pid, "no\tde", "/usr/bin/a\\b"};
  };
  env.Install();
  auto l = Lookup::New(42);

  answers = {std::make_pair(std::int64_t{77}, false)};
  auto [info, o] = l.ClientOf("127.0.0.1:5000", Local("127.0.0.1", 8080));
  EXPECT_EQ(o, ClientOutcome::kResolved);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PID, 77);
  EXPECT_EQ(info->ProcessName, "no\\tde");
  EXPECT_EQ(info->ProcessPath, "/usr/bin/a\\\\b");

  answers = {std::make_pair(std::int64_t{42}, false)};
  EXPECT_EQ(l.ClientOf("127.0.0.1:5000", Local("127.0.0.1", 8080)).second, ClientOutcome::kSelf);
  answers = {std::make_pair(std::int64_t{0}, false)};
  EXPECT_EQ(l.ClientOf("127.0.0.1:5000", Local("127.0.0.1", 8080)).second, ClientOutcome::kNoOwner);

  answers = {Fail(Error(kErrAmbiguousOwner)), std::make_pair(std::int64_t{78}, false)};
  EXPECT_EQ(l.ClientOf("127.0.0.1:5000", Local("127.0.0.1", 8080)).second, ClientOutcome::kResolved);
  answers = {Fail(Error(kErrAmbiguousOwner)), Fail(Error(kErrAmbiguousOwner))};
  EXPECT_EQ(l.ClientOf("127.0.0.1:5000", Local("127.0.0.1", 8080)).second, ClientOutcome::kAmbiguous);
  EXPECT_EQ(ClientCounts().retried, 2u);
  EXPECT_EQ(ClientHistogram().Total, 7u);
}

TEST(PidlookupTest, OwnerLookupOnThisBuild) {
  Env env;
  env.Install();
  auto l = Lookup::New(42);
  auto r = l.OwnerPIDByPort("127.0.0.1", 0, Local("127.0.0.1", 4318));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(OwnerHistogram().Total, 0u);

  r = l.OwnerPIDByPort("127.0.0.1", 5000, Local("127.0.0.1", 4318));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(OwnerHistogram().Total, 1u);

  r = l.OwnerPIDByPort("127.0.0.1", 5000, Local("0.0.0.0", 4318));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrOwnerLookupIncomplete));
  EXPECT_TRUE(IsNoLocalEnd(r.error()));
  EXPECT_EQ(r.error().Text(), "pidlookup: owner lookup could not finish: this process's end of the connection was "
                              "not given (got 0.0.0.0:4318)");
  EXPECT_EQ(OwnerCounts().incomplete, 1u);
}

TEST(PidlookupTest, OwnerErrorsAndWarningRateLimit) {
  Env env;
  env.hooks.owner = [](std::string_view, int, const Endpoint&, std::int64_t) -> Result<std::int64_t> {
    return Fail("socket table unreadable");
  };
  env.Install();
  auto l = Lookup::New(42);
  auto r = l.OwnerPIDByPort("127.0.0.1", 5000, Local("127.0.0.1", 4318));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrOwnerLookupIncomplete));
  EXPECT_EQ(r.error().Text(), "pidlookup: owner lookup could not finish: socket table unreadable");
  env.now += std::chrono::seconds(10);
  (void)l.OwnerPIDByPort("127.0.0.1", 5000, Local("127.0.0.1", 4318));
  env.now += std::chrono::seconds(21);
  (void)l.OwnerPIDByPort("127.0.0.1", 5000, Local("127.0.0.1", 4318));
  ASSERT_EQ(env.warnings.size(), 2u);
  EXPECT_EQ(env.warnings[0], "pidlookup: owner lookup incomplete (1 this run, at most one line per 30s): pidlookup: "
                             "owner lookup could not finish: socket table unreadable");
  EXPECT_THAT(env.warnings[1], ::testing::HasSubstr("(3 this run,"));
}

TEST(PidlookupTest, FifthConcurrentOwnerLookupIsShed) {
  Env env;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  env.hooks.now = [] { return std::chrono::steady_clock::now(); };
  env.hooks.owner = [&](std::string_view, int, const Endpoint&, std::int64_t) -> Result<std::int64_t> {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::int64_t{9};
  };
  env.Install();
  auto l = Lookup::New(42);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] { (void)l.OwnerPIDByPort("127.0.0.1", 5000, Local("127.0.0.1", 4318)); });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 4; });
  }
  auto r = l.OwnerPIDByPort("127.0.0.1", 5000, Local("127.0.0.1", 4318));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrOwnerLookupShed));
  EXPECT_EQ(OwnerCounts().shed, 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
}

TEST(PidlookupTest, HistogramBuckets) {
  struct Case {
    std::chrono::microseconds d;
    std::string label;
  };
  const std::vector<Case> cases = {{milliseconds(10), "le_10"},    {std::chrono::microseconds(10'900), "le_10"},
                                   {milliseconds(11), "le_50"},    {milliseconds(2000), "le_2000"},
                                   {milliseconds(2001), "gt_2000"}};
  for (const auto& c : cases) {
    Env env;
    env.hooks.owner = [&](std::string_view, int, const Endpoint&, std::int64_t) -> Result<std::int64_t> {
      env.now += c.d;
      return std::int64_t{0};
    };
    env.Install();
    (void)Lookup::New(1).OwnerPIDByPort("127.0.0.1", 1, Local("127.0.0.1", 2));
    auto by = ByLabel(OwnerHistogram());
    EXPECT_EQ(by.size(), 6u);
    EXPECT_EQ(by[c.label], 1u) << c.d.count();
    EXPECT_EQ(OwnerHistogram().MaxMs, static_cast<std::uint64_t>(c.d.count() / 1000));
  }
}

TEST(PidlookupTest, ClientLabel) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a\tb\u200bc\\d", "a\\tb\\u200bc\\\\d"},
      {"\xff", "\\xff"},
      {"x\u2026", "x\\u2026"},
      {"\x7f\x01", "\\x7f\\x01"},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(5000, 'a'), std::string(4093, 'a') + "…"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientLabel(c.in), c.want) << c.in.substr(0, 20);
  EXPECT_EQ(ClientLabel(std::string(5000, 'a')).size(), 4096u);
}

}  // namespace
}  // namespace tovra::pidlookup
