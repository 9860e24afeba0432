#include "internal/daemon/exec_argv_egress.h"

#include <gtest/gtest.h>

#include "internal/classify/mask.h"

namespace tovra::daemon {
namespace {

// Masks every occurrence of one value; fails closed on another.
class FakeContent final : public argvmask::ContentMasker {
 public:
  FakeContent(std::string secret, std::string unmaskable)
      : secret_(std::move(secret)), unmaskable_(std::move(unmaskable)) {}
  classify::MaskedScan ScanAndMask(std::string_view text) const override {
    classify::MaskedScan m;
    m.content = std::string(text);
    if (!unmaskable_.empty() && text.find(unmaskable_) != std::string_view::npos) {
      m.content = std::string(classify::kRedactionMarker);
      m.failed_closed = true;
      return m;
    }
    std::size_t p;
    while ((p = m.content.find(secret_)) != std::string::npos) {
      m.content.replace(p, secret_.size(), "[tovra:masked:secret:test]");
      ++m.masked;
    }
    return m;
  }

 private:
  std::string secret_;
  std::string unmaskable_;
};

argvmask::Masker Fake() { return argvmask::Masker(std::make_shared<FakeContent>("SEKRIT", "UNMASKABLE")); }

TEST(BuildEgressArgv, BudgetsAndCuts) {
  const std::string mark(kTruncationMark);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> args;
    std::string joined;
  };
  const std::string half(8192, 'a');
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"small", {"ls", "-la"}, {"ls", "-la"}, "ls -la"},
      // Exactly 16384 bytes stay; what follows is dropped with no partial.
      {"exact budget", {half, half, "next"}, {half, half},
       std::string(4082, 'a') + mark},
      // One argument of 20000 bytes goes along cut; args holds nothing.
      {"one long", {std::string(20000, 'b')}, {}, std::string(4082, 'b') + mark},
      // The crossing argument is cut at a character boundary within the
      // one byte left.
      {"utf8 partial", {std::string(16383, 'c'), "\xC3\xA9\xC3\xA9", "x"}, {std::string(16383, 'c')},
       std::string(4082, 'c') + mark},
      // A joined line over 4096 bytes is capped even when nothing was cut.
      {"long line", {std::string(3000, 'd'), std::string(3000, 'e')},
       {std::string(3000, 'd'), std::string(3000, 'e')},
       std::string(3000, 'd') + " " + std::string(1081, 'e') + mark},
  };
  const argvmask::Masker m = Fake();
  for (const auto& c : cases) {
    EgressArgv e = BuildEgressArgv(m, c.argv);
    EXPECT_EQ(e.args, c.args) << c.name;
    EXPECT_EQ(e.joined, c.joined) << c.name;
    EXPECT_LE(e.joined.size(), kEgressLineLimit) << c.name;
    EXPECT_FALSE(e.failed_closed) << c.name;
    LabelMap l;
    e.StampLabels(l);
    EXPECT_TRUE(l.empty()) << c.name;
  }
}

TEST(BuildEgressArgv, MaskedAndFailedClosedLabels) {
  const argvmask::Masker m = Fake();
  {
    EgressArgv e = BuildEgressArgv(m, {"tool", "--password", "hunter2", "note SEKRIT", "-u", "bob:pw1"});
    EXPECT_EQ(e.masked, 3) << e.joined;
    EXPECT_EQ(e.joined.find("hunter2"), std::string::npos);
    EXPECT_EQ(e.joined.find("SEKRIT"), std::string::npos);
    LabelMap l;
    e.StampLabels(l);
    EXPECT_EQ(l, (LabelMap{{"argv_mask", "masked"}, {"argv_masked", "3"}}));
  }
  {
    EgressArgv e = BuildEgressArgv(m, {"echo", "UNMASKABLE"});
    EXPECT_TRUE(e.failed_closed);
    EXPECT_EQ(e.args, std::vector<std::string>{std::string(classify::kRedactionMarker)});
    EXPECT_EQ(e.joined, classify::kRedactionMarker);
    LabelMap l;
    e.StampLabels(l);
    EXPECT_EQ(l, (LabelMap{{"argv_mask", "fail_closed"}}));
  }
}

TEST(CapArgvLabel, CutsPast16384) {
  EXPECT_EQ(CapArgvLabel("abc"), "abc");
  EXPECT_EQ(CapArgvLabel(std::string(16384, 'a')), std::string(16384, 'a'));
  EXPECT_EQ(CapArgvLabel(std::string(16385, 'a')), std::string(16384, 'a') + std::string(kTruncationMark));
}

TEST(MaskedActualCommand, VectorOrPathLine) {
  const argvmask::Masker m = Fake();
  EXPECT_EQ(MaskedActualCommand(m, "echo SEKRIT", {}), "echo [tovra:masked:secret:test]");
  EXPECT_EQ(MaskedActualCommand(m, "ignored", {"echo", "SEKRIT"}), "echo [tovra:masked:secret:test]");
  EXPECT_EQ(MaskedActualCommand(m, "", {"echo", "UNMASKABLE"}), classify::kRedactionMarker);
}

}  // namespace
}  // namespace tovra::daemon
