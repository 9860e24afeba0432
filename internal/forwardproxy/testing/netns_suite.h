// The two halves of a test suite that runs inside a fresh network namespace
// (netns.h). The inside suite is named "<Name>InNetns" and derives from
// NamespaceSuite (one namespace for the whole suite) or NamespaceTest (one
// per test); outside the namespace its tests skip, and the build does not
// register them. The outer test derives from NamespaceRun and runs the
// inside suite in a namespace it makes: it passes only when every test of
// that suite ran there and passed.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/forwardproxy/testing/net_fixture.h"
#include "internal/forwardproxy/testing/netns.h"
#include "internal/testutil/temp_env.h"

namespace tovra::forwardproxy::nettest {

inline constexpr const char* kOnlyInside = "runs only inside the namespace its outer test makes";

// How an outer test runs its inside suite.
struct SuiteRun {
  // The limit of one run of the program inside.
  std::chrono::milliseconds within = std::chrono::seconds(110);
  // Each test in a namespace of its own (tests that set up the namespace's
  // addresses and hosts file themselves), one after the other.
  bool namespace_per_test = false;
  // Tests of the suite that may report skipped (a client this machine lacks
  // until scripts/bootstrap runs); every other one must pass.
  std::vector<std::string> may_skip;
};

// The names of the tests registered in suite, in their order.
inline std::vector<std::string> TestsOfSuite(const std::string& suite) {
  std::vector<std::string> names;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& s = *unit.GetTestSuite(i);
    if (suite != s.name()) continue;
    for (int j = 0; j < s.total_test_count(); ++j) names.emplace_back(s.GetTestInfo(j)->name());
  }
  return names;
}

// Whether the output of a test run has the line "<tag> <test>", alone or
// followed by a blank (the time taken).
inline bool Reported(const std::string& out, std::string_view tag, const std::string& test) {
  const std::string line = std::string(tag) + " " + test;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    const bool line_start = at == 0 || out[at - 1] == '\n';
    const std::size_t end = at + line.size();
    if (line_start && (end == out.size() || out[end] == '\n' || out[end] == ' ' || out[end] == '\r')) return true;
  }
  return false;
}

// The outer test. Skipped inside the namespace (a run there never selects
// it) and without root, which unshare needs (sessions and CI run as root).
class NamespaceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (InsideNamespace()) GTEST_SKIP() << "this is the run inside";
    if (geteuid() != 0) GTEST_SKIP() << "unshare --net --mount needs root (sessions and CI run as root)";
  }

  // Runs every test of suite in a fresh namespace: each must be reported
  // passed there (or skipped, for those of how.may_skip), and the run must
  // exit 0. A suite that is not named for the inside, or has no test, fails.
  static void ExpectSuitePasses(const std::string& suite, const SuiteRun& how = {}) {
    ASSERT_TRUE(suite.ends_with(kInsideSuffix)) << suite << ": an inside suite's name ends in " << kInsideSuffix
                                                << ", which keeps its tests out of the registered list";
    const std::vector<std::string> tests = TestsOfSuite(suite);
    ASSERT_FALSE(tests.empty()) << "no test in suite " << suite;
    std::vector<std::vector<std::string>> runs;
    if (how.namespace_per_test) {
      for (const std::string& t : tests) runs.push_back({t});
    } else {
      runs.push_back(tests);
    }
    for (const std::vector<std::string>& run_tests : runs) {
      const std::string filter = how.namespace_per_test ? suite + "." + run_tests[0] : suite + ".*";
      SCOPED_TRACE(filter);
      const InsideRun run = RunInFreshNamespace(filter, how.within);
      EXPECT_EQ(run.code, 0) << run.out << run.err;
      for (const std::string& t : run_tests) {
        const std::string name = suite + "." + t;
        const bool may_skip = std::find(how.may_skip.begin(), how.may_skip.end(), t) != how.may_skip.end();
        const bool passed = Reported(run.out, "[       OK ]", name);
        const bool skipped = Reported(run.out, "[  SKIPPED ]", name);
        EXPECT_TRUE(passed || (may_skip && skipped))
            << name << (skipped ? " was skipped" : " did not pass") << " inside the namespace:\n"
            << run.out << run.err;
      }
    }
  }
};

// An inside suite with one namespace for all its tests. Its SetUpTestSuite
// starts with SetUpSuiteNamespace and its TearDownTestSuite ends with
// TearDownSuiteNamespace; its SetUp starts with NamespaceSuite::SetUp() and
// returns when IsSkipped().
class NamespaceSuite : public ::testing::Test {
 protected:
  // Outside the namespace nothing is set up (false). Inside: the suite's
  // folder dir_, the namespace set up in it and the origins' PKI pki_;
  // false with a failure when that fails.
  static bool SetUpSuiteNamespace() {
    if (!InsideNamespace()) return false;
    [] {
      suite_env_ = new testutil::TempEnv();
      dir_ = suite_env_->root();
      ASSERT_EQ(SetUpNamespace(dir_), "");
      pki_ = MakePKI(dir_);
    }();
    return !HasFatalFailure();
  }
  // Removes the suite's folder, after its servers are gone: the hosts file
  // of SetUpSuiteNamespace is unbound first, with `more_binds` more the
  // suite bound over /etc/hosts itself.
  static void TearDownSuiteNamespace(int more_binds = 0) { RemoveSuiteFolder(suite_env_, more_binds); }

  void SetUp() override {
    if (!InsideNamespace()) GTEST_SKIP() << kOnlyInside;
  }

  static inline testutil::TempEnv* suite_env_ = nullptr;
  static inline std::filesystem::path dir_;
  static inline FakePKI pki_;
};

// An inside test with a namespace of its own, set up in the test's folder
// env_ with the origins' PKI pki_. A subclass's SetUp starts with
// NamespaceTest::SetUp() and returns when IsSkipped() or HasFatalFailure().
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InsideNamespace()) GTEST_SKIP() << kOnlyInside;
    ASSERT_EQ(SetUpNamespace(env_.root()), "");
    bound_ = true;
    pki_ = MakePKI(env_.root());
  }
  // The test's servers are gone by now; its folder goes after this.
  void TearDown() override {
    if (bound_) UnbindHosts();
  }

  testutil::TempEnv env_;
  FakePKI pki_;

 private:
  bool bound_ = false;
};

}  // namespace tovra::forwardproxy::nettest
