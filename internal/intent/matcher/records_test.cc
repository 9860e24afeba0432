#include "internal/intent/matcher/records.h"

#include <gtest/gtest.h>

#include "internal/axrmap/toolmap.h"
#include "internal/testutil/temp_env.h"

namespace tovra::matcher {
namespace {

hookwire::Event Frame(std::string session, std::int64_t ppid = 0) {
  hookwire::Event e;
  e.session_id = std::move(session);
  e.parent_pid = ppid;
  return e;
}

axrmap::Mapped Rec(std::string cap, std::vector<std::string> shapes, std::vector<std::string> flags,
                   std::string root = "project-tree") {
  return axrmap::Mapped{*axr::New(cap, "s1-project", root, shapes, "bash", flags), {}};
}

TEST(MatcherRecords, OffStampsNothing) {
  MatcherRecords mr;
  EXPECT_EQ(mr.Arrival(Frame("s")), nullptr);
  std::map<std::string, std::string> labels;
  mr.Put(labels, "pre", nullptr);
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(mr.Snapshot().at("stamped"), 0u);
}

TEST(MatcherRecords, SequencesPerSessionKey) {
  MatcherRecords mr;
  mr.SetOn(true);
  auto a1 = mr.Arrival(Frame("0123456789"));
  auto b1 = mr.Arrival(Frame("other"));
  auto a2 = mr.Arrival(Frame("0123456789"));
  EXPECT_EQ(a1->key_kind, "h");
  EXPECT_EQ(a1->gen, 1u);
  EXPECT_EQ(a1->seq, 1u);
  EXPECT_EQ(b1->gen, 2u);
  EXPECT_EQ(a2->gen, 1u);
  EXPECT_EQ(a2->seq, 2u);
  EXPECT_EQ(a1->epoch.size(), 16u);
  EXPECT_EQ(a1->epoch, b1->epoch);
  auto u1 = mr.Arrival(Frame(""));
  auto u2 = mr.Arrival(Frame(""));
  EXPECT_EQ(u1->key_kind, "u");
  EXPECT_EQ(u2->seq, 2u);
  EXPECT_EQ(mr.Arrival(Frame("", 77))->key_kind, "p");
  // Two long ids equal in their first 128 bytes still count apart.
  const std::string base(128, 'x');
  EXPECT_EQ(MatcherSessionKey(Frame(base + std::string(72, 'a'))).id.size(), 65u);
  EXPECT_NE(MatcherSessionKey(Frame(base + std::string(72, 'a'))), MatcherSessionKey(Frame(base + std::string(72, 'b'))));
  EXPECT_EQ(mr.Arrival(Frame(base + std::string(72, 'a')))->seq, 1u);
  EXPECT_EQ(mr.Arrival(Frame(base + std::string(72, 'b')))->seq, 1u);
}

TEST(MatcherRecords, EvictionAtCapacity) {
  MatcherRecords mr;
  mr.SetOn(true);
  for (std::size_t i = 0; i < kMaxSessionKeys; ++i) mr.Arrival(Frame("s" + std::to_string(i)));
  EXPECT_EQ(mr.Snapshot().at("seq_evictions"), 0u);
  mr.Arrival(Frame("s0"));                 // s1 is now the least recently stamped
  auto fresh = mr.Arrival(Frame("new"));   // evicts s1
  EXPECT_EQ(mr.Snapshot().at("seq_evictions"), 1u);
  EXPECT_EQ(fresh->gen, kMaxSessionKeys + 1);
  auto back = mr.Arrival(Frame("s1"));
  EXPECT_EQ(back->seq, 1u);
  EXPECT_EQ(back->gen, kMaxSessionKeys + 2);
  EXPECT_EQ(mr.Arrival(Frame("s0"))->seq, 3u);
}

TEST(MatcherRecords, LabelsByteForByte) {
  testutil::TempEnv env;
  MatcherRecords mr;
  mr.SetEpochForTest("00c0ffee00c0ffee");
  mr.SetOn(true);
  const std::string hdr = R"({"v":1,"seg":"axrmap-shlex-v1","q":"axr1","ep":"00c0ffee00c0ffee","g":1,"sq":1,"sk":"h")";
  MatcherFrame base = *mr.Arrival(Frame("sess"));

  std::vector<axrmap::Mapped> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(Rec("fs:read", {}, {}, "tmp"));
  std::vector<axrmap::Mapped> thirty_two_long;
  for (int i = 0; i < 32; ++i) thirty_two_long.push_back(Rec("proc:exec", {"cmd-make", "ssh-dir"}, {"compound-child", "wrapped"}));
  auto fallback = axrmap::MapToolUseJSON("Bash", R"({"command":"echo 'x"})", "/w", "/h", "/t");

  struct Case {
    std::string name, phase;
    std::string failure, gap;
    std::optional<JudgeCapture> capture;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"post", "post", "", "", std::nullopt, hdr + R"(,"ph":"post"})"},
      {"unjudged", "pre", "evaluator_timeout", "", std::nullopt, hdr + R"(,"st":"unjudged","why":"evaluator_timeout"})"},
      {"unjudged bad word", "pre", "Bad Word", "", std::nullopt, hdr + R"(,"st":"unjudged"})"},
      {"uncaptured", "pre", "", "", std::nullopt, hdr + R"(,"st":"uncaptured"})"},
      {"held shape", "pre", "", "narrative_tool",
       JudgeCapture{{Rec("proc:exec", {"cmd-make"}, {})}, true, true, 2, "ok"},
       hdr + R"(,"st":"judged","sg":"narrative_tool","ap":1,"aw":2,"as":"ok","n":1,"r":[[0,6,1,"project-tree",[],[],1]]})"},
      {"bad gap", "pre", "", "Has Space", JudgeCapture{{}, false, false, 0, ""}, hdr + R"(,"st":"judged","ap":0})"},
      {"parse fallback", "pre", "", "", JudgeCapture{fallback, true, false, 0, ""},
       hdr + R"(,"st":"judged","ap":0,"n":1,"pf":1,"r":[[0,6,1,"project-tree",[],["parse-fallback"],0]]})"},
  };
  for (const auto& c : cases) {
    MatcherFrame f = base;
    f.failure = c.failure;
    f.scope_gap = c.gap;
    f.capture = c.capture;
    EXPECT_EQ(mr.Build(f, c.phase), c.want) << c.name;
  }
  auto s = mr.Snapshot();
  EXPECT_EQ(s.at("headers"), 1u);
  EXPECT_EQ(s.at("unjudged"), 2u);
  EXPECT_EQ(s.at("uncaptured"), 1u);
  EXPECT_EQ(s.at("built"), 3u);
  EXPECT_EQ(s.at("shapes_held"), 1u);
  EXPECT_EQ(s.at("invalid_tokens"), 2u);

  // 40 records: 32 written, "rx" 8. The label is short enough for full form.
  MatcherFrame f = base;
  f.capture = JudgeCapture{forty, true, false, 0, ""};
  const std::string label40 = mr.Build(f, "pre");
  EXPECT_TRUE(label40.find(R"("n":40,"rx":8,"r":[[0,0,1,"tmp",[],[],0],)") != std::string::npos) << label40;
  EXPECT_TRUE(label40.ends_with(R"([31,0,1,"tmp",[],[],0]]})"));
  EXPECT_LE(label40.size(), kMaxLabelBytes);
  EXPECT_EQ(mr.Snapshot().at("records_capped"), 8u);

  // Over 1024 bytes in full: the short form.
  f.capture = JudgeCapture{thirty_two_long, true, false, 0, ""};
  EXPECT_EQ(mr.Build(f, "pre"), hdr + R"(,"st":"judged","ap":0,"n":32,"ov":1,"rx":32})");
  EXPECT_EQ(mr.Snapshot().at("oversize"), 1u);

  std::map<std::string, std::string> labels;
  f.capture.reset();
  mr.Put(labels, "", &f);
  EXPECT_EQ(labels.at("matcher_records"), hdr + R"(,"st":"uncaptured"})");
}

TEST(MatcherRecords, TokenChecks) {
  EXPECT_TRUE(WordTokenOK("evaluator_timeout"));
  EXPECT_FALSE(WordTokenOK("A"));
  EXPECT_FALSE(WordTokenOK(std::string(65, 'a')));
  EXPECT_TRUE(AXRTokenOK("project-tree"));
  EXPECT_FALSE(AXRTokenOK("-x"));
  EXPECT_FALSE(AXRTokenOK("a_b"));
}

}  // namespace
}  // namespace tovra::matcher
