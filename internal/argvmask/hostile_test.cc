// Untrusted lines and vectors of every shape: masking always returns, never
// lets a known credential value through beside its flag, and keeps a line
// without anything to mask as it was.
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/markers.h"
#include "internal/argvmask/masker.h"
#include "internal/argvmask/shell_line.h"
#include "internal/argvmask/test_values.h"
#include "internal/classify/engine.h"

namespace tovra::argvmask {
namespace {

using testing::Pw;
using testing::T;

TEST(HostileInputTest, FragmentsNeverBreakMasking) {
  const std::vector<std::string> fragments = {
      "$'", "\\", "<<", "<<-", "<<<", "$(", "$((", "`", "${IFS", "$IFS", "IFS=,", "IFS=$'\\x41'",
      std::string(kTokPrefix), ">", "{", "}", ",", "..", "'", "\"", "(", ")", ";", "|", "&", "#", "\n", " ", "\t",
      "=", ":", "@", "://", "?", "--password", "-u", "-p", "mysql", "Authorization:", "Bearer", "x", "\x80",
      "\xC3\xA9", std::string(1, '\0'), "$'\\u", "\\x", "EOF", "machine", "password"};
  std::mt19937 rng(17);
  Masker m;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string line;
    std::vector<std::string> argv;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) {
      const std::string& f = fragments[rng() % fragments.size()];
      line += f;
      if (rng() % 3 == 0) argv.push_back(f);
    }
    (void)m.Command(line);
    (void)m.Script(line);
    (void)m.Argv(argv);
    argv.push_back(line);
    Result r = m.Argv(argv);
    EXPECT_TRUE(r.args.size() == argv.size() || (r.args.size() == 1 && r.args[0] == kRedacted));
  }
}

TEST(HostileInputTest, SecretAfterFlagNeverLeaks) {
  const std::string pw = Pw();
  const std::vector<std::string> wrappers = {
      "tool --password " + pw,
      "tool --password \"" + pw + "\"",
      "tool --password '" + pw + "'",
      "tool --password=$'" + pw + "'",
      "tool --password \"" + pw,
      "echo $(tool --password " + pw,
      "sh -c \"sh -c 'tool --password " + pw + "'\"",
      "tool --pass{word,} " + pw,
      "IFS=:; tool --password:" + pw,
      "x=`tool --password " + pw + "`",
      "tool --password " + pw + " # --password " + pw,
      "tool --password=" + pw + "\\\n --more",
  };
  Masker m;
  for (const std::string& l : wrappers) {
    EXPECT_EQ(m.Command(l).find(pw), std::string::npos) << l;
    Result r = m.Argv({"sh", "-c", l});
    for (const std::string& a : r.args) EXPECT_EQ(a.find(pw), std::string::npos) << l;
  }
}

TEST(HostileInputTest, LongLinesAreMasked) {
  std::string line;
  for (int i = 0; i < 2000; ++i) line += "echo ab \"$(ls '" + std::to_string(i) + "')\" | grep x; ";
  const std::string tail = "tool --password " + Pw();
  Masker m;
  EXPECT_EQ(m.Command(line + tail), line + "tool --password " + T("flag"));
  // Brace results beyond the line's budget.
  std::string braces;
  for (int i = 0; i < 2100; ++i) braces += "a{b,c} ";
  EXPECT_EQ(m.Command(braces + tail), kRedacted);
}

TEST(HostileInputTest, RealEngineMasksWhatTheRulesLeave) {
  auto e = classify::NewEngine();
  ASSERT_TRUE(e) << e.error().Text();
  Masker m = New(e->get());
  const std::string token = "tovin_" + std::string(32, 'Q');
  Result r = m.Argv({"deploy", "--password", Pw(), "--note", token});
  EXPECT_EQ(r.args, (std::vector<std::string>{"deploy", "--password", T("flag"), "--note",
                                              "[tovra:masked:secret:tovra-install-token]"}));
  EXPECT_EQ(r.structural, 1);
  EXPECT_EQ(r.content, 1);
  EXPECT_EQ(m.Command("deploy --password " + Pw() + " " + token),
            "deploy --password " + T("flag") + " [tovra:masked:secret:tovra-install-token]");
}

TEST(HostileInputTest, ManyThreadsOneMaskerAndEngine) {
  auto e = classify::NewEngine();
  ASSERT_TRUE(e) << e.error().Text();
  const Masker m = New(e->get());
  const std::string token = "tovin_" + std::string(32, 'R');
  const std::string want = "deploy -u bob:" + T("userpass") + " [tovra:masked:secret:tovra-install-token]";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (m.Command("deploy -u bob:" + Pw() + " " + token) != want) wrong.fetch_add(1);
        Result r = m.Argv({"x", "--token", Pw() + std::to_string(t * 100 + i)});
        if (r.args[2] != T("flag")) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tovra::argvmask
