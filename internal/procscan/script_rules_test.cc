#include "internal/procscan/script_rules.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/drops/drops.h"

namespace tovra::procscan {
namespace {

using namespace std::chrono_literals;

TEST(NodeScriptOperandTest, Cases) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"node", "--require", "mod", "/a/b.js"}, "/a/b.js"},
      {{"node", "--require=mod", "rel.js", "/a/b.js"}, "rel.js"},
      {{"node", "-e", "1", "/a/b.js"}, ""},
      {{"node", "--eval=1"}, ""},
      {{"node", "--", "/x.js"}, "/x.js"},
      {{"node", "--"}, ""},
      {{"node", "-"}, ""},
      {{"node", ""}, ""},
      {{"node", "--inspect", "/x.js"}, "/x.js"},
      {{"node"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeScriptOperand(c.argv), c.want) << c.argv.size();
}

TEST(PackageDirTest, LastNodeModulesAndPackagePrefix) {
  ScriptRule rule{"node", "@google/gemini-cli", {"gemini"}};
  EXPECT_EQ(PackageDir(rule, "/u/lib/node_modules/@google/gemini-cli/dist/index.js").value_or(""),
            "/u/lib/node_modules/@google/gemini-cli");
  EXPECT_EQ(PackageDir(rule, "/u/node_modules/@google/gemini-cli/node_modules/@google/gemini-cli/x.js").value_or(""),
            "/u/node_modules/@google/gemini-cli/node_modules/@google/gemini-cli");
  // The innermost tree names another package.
  EXPECT_FALSE(PackageDir(rule, "/u/node_modules/@google/gemini-cli/node_modules/other/x.js"));
  EXPECT_FALSE(PackageDir(rule, "/u/node_modules/@google/gemini-cli-core/x.js"));
  EXPECT_FALSE(PackageDir(rule, "/u/node_modules/@google/gemini-cli"));
}

TEST(MatchScriptTest, Cases) {
  const std::string pkg_script = "/usr/lib/node_modules/@google/gemini-cli/dist/index.js";
  std::map<std::string, std::string> links = {
      {"/usr/bin/gemini", pkg_script},
      {pkg_script, pkg_script},
      {"/home/u/bin/gemini", "/home/u/elsewhere/gemini.js"},
  };
  ResolvePath resolve = [&](const std::string& p) -> Result<std::string> {
    auto it = links.find(p);
    if (it == links.end()) return Fail(Error::FromErrno(ENOENT, "lstat " + p));
    return it->second;
  };
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    bool want;
  };
  const Case cases[] = {
      {"/usr/bin/node", {"node", "/usr/bin/gemini"}, true},
      {"/usr/bin/node", {"node", "--no-warnings", pkg_script}, true},
      {"/usr/bin/node", {"node", "/usr/lib/node_modules/@google/gemini-cli/./dist/../dist/index.js"}, true},
      {"/usr/bin/node", {"node", "/home/u/bin/gemini"}, false},
      {"/usr/bin/node", {"node", "bin/gemini"}, false},  // relative
      {"/usr/bin/node", {"node", "-e", "x", "/usr/bin/gemini"}, false},
      {"/usr/bin/nodejs", {"nodejs", "/usr/bin/gemini"}, false},
      {"/usr/bin/node", {"node", "/opt/other.js"}, false},
      {"/usr/bin/node", {"node", "/missing/gemini"}, false},
  };
  for (const Case& c : cases) {
    auto r = MatchScript(c.exe, c.argv, resolve);
    ASSERT_TRUE(r.has_value()) << c.argv.back();
    EXPECT_EQ(r->has_value(), c.want) << c.argv.back();
    if (c.want && r->has_value()) {
      EXPECT_EQ((*r)->platform, "gemini-cli");
      EXPECT_EQ((*r)->script, pkg_script);
      EXPECT_EQ((*r)->package_dir, "/usr/lib/node_modules/@google/gemini-cli");
    }
  }
  auto gave_up = MatchScript("/usr/bin/node", {"node", "/usr/bin/gemini"},
                             [](const std::string&) -> Result<std::string> { return Fail(Error(kErrResolverBusy)); });
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(Is(gave_up.error(), kErrResolverBusy));
}

// A file system whose resolutions hang until released (or the resolver stops).
class HangingFS {
 public:
  ResolveFunc Func() {
    return [this](const std::string& p, std::stop_token stop) -> Result<std::string> {
      calls_++;
      std::unique_lock lk(mu_);
      if (!released_cv_.wait(lk, stop, [&] { return released_; })) return Fail(Error(kErrCanceled));
      return "/real" + p;
    };
  }
  void Release() {
    {
      std::lock_guard g(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  int calls() const { return calls_; }

 private:
  std::mutex mu_;
  std::condition_variable_any released_cv_;
  bool released_ = false;
  std::atomic<int> calls_{0};
};

TEST(ScriptResolverTest, FourRunTheFifthIsBusyAndWaitsTimeOut) {
  HangingFS fs;
  ScriptResolver r({.resolve = fs.Func(), .timeout = 80ms});
  std::vector<std::jthread> waiters;
  std::atomic<int> timeouts{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto got = r.Resolve(task::Background(), "/p" + std::to_string(i));
      if (!got && Is(got.error(), kErrResolveTimeout)) timeouts++;
    });
  }
  while (fs.calls() < 4) std::this_thread::sleep_for(1ms);
  auto busy = r.Resolve(task::Background(), "/p4");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(Is(busy.error(), kErrResolverBusy));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(timeouts.load(), 4);
  // A stuck resolution keeps its slot; once released the results are cached.
  fs.Release();
  while (r.Resolve(task::Background(), "/p0").value_or("") != "/real/p0") std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fs.calls(), 4);
}

TEST(ScriptResolverTest, JoinsARunningPathAndCachesFor120s) {
  HangingFS fs;
  clock::Fake clk(std::chrono::system_clock::now());
  ScriptResolver r({.resolve = fs.Func(), .timeout = 5s, .clock = &clk});
  std::jthread first([&] { EXPECT_EQ(r.Resolve(task::Background(), "/a").value_or(""), "/real/a"); });
  while (fs.calls() < 1) std::this_thread::sleep_for(1ms);
  std::jthread second([&] { EXPECT_EQ(r.Resolve(task::Background(), "/a").value_or(""), "/real/a"); });
  std::this_thread::sleep_for(10ms);
  fs.Release();
  first.join();
  second.join();
  EXPECT_EQ(fs.calls(), 1);
  clk.Advance(119s);
  EXPECT_EQ(r.Resolve(task::Background(), "/a").value_or(""), "/real/a");
  EXPECT_EQ(fs.calls(), 1);
  clk.Advance(2s);
  EXPECT_EQ(r.Resolve(task::Background(), "/a").value_or(""), "/real/a");
  EXPECT_EQ(fs.calls(), 2);
}

TEST(ScriptResolverTest, ContextEndAndStopEndTheWait) {
  HangingFS fs;
  ScriptResolver r({.resolve = fs.Func(), .timeout = 10s});
  task::Context ctx = task::WithTimeout(task::Background(), 20ms);
  auto got = r.Resolve(ctx, "/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
  std::jthread waiter([&] {
    auto g = r.Resolve(task::Background(), "/x");
    EXPECT_TRUE(!g.has_value() && Is(g.error(), kErrCanceled));
  });
  std::this_thread::sleep_for(10ms);
  r.Stop();
  waiter.join();
  // The destructor joins the worker, which sees the stop.
}

TEST(ScriptResolverTest, PrunesFinishedRecordsAt256) {
  ScriptResolver r({.resolve = [](const std::string& p, std::stop_token) -> Result<std::string> { return p; }});
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(r.Resolve(task::Background(), "/f" + std::to_string(i)).has_value());
  EXPECT_EQ(r.RecordCount(), 256u);
  ASSERT_TRUE(r.Resolve(task::Background(), "/new").has_value());
  EXPECT_EQ(r.RecordCount(), 1u);
}

TEST(ScriptMatcherTest, CountsTimeoutsAndBusy) {
  auto counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
  drops::SetDefault(counter);
  HangingFS fs;
  ScriptMatcher m({.resolve = fs.Func(), .timeout = 20ms, .slots = 1});
  const std::vector<std::string> argv = {"node", "/usr/bin/gemini"};
  EXPECT_FALSE(m.Match(task::Background(), "/usr/bin/node", argv).has_value());
  auto busy = m.MatchCounted(task::Background(), "/usr/bin/node", {"node", "/usr/lib/gemini"});
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(Is(busy.error(), kErrResolverBusy));
  std::map<std::string, std::uint64_t> got;
  for (const auto& rc : drops::DefaultDroppedByReason()) {
    if (rc.layer == "script_rule") got[rc.reason] += rc.count;
  }
  EXPECT_EQ(got["resolve_timeout"], 1u);
  EXPECT_EQ(got["resolve_busy"], 1u);
  fs.Release();
  drops::ResetDefaultForTesting();
}

}  // namespace
}  // namespace tovra::procscan
