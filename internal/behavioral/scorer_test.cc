#include "internal/behavioral/scorer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/behavioral/gate3.h"

namespace tovra::behavioral {
namespace {

using namespace std::chrono_literals;

class FixedGate : public Gate {
 public:
  FixedGate(std::vector<Signal> sigs, bool exit, int band) : sigs_(std::move(sigs)), exit_(exit), band_(band) {}
  GateResult Evaluate(ActionContext&, AgentFingerprint&, SessionBuffer&, const std::vector<Signal>&) override {
    return GateResult{sigs_, exit_, static_cast<ConfidenceBand>(band_)};
  }
  std::string Name() const override { return "fixed"; }

 private:
  std::vector<Signal> sigs_;
  bool exit_;
  int band_;
};

Signal W(float w, bool has_mag = false, float mag = 0) {
  Signal s;
  s.weight = w;
  s.has_magnitude = has_mag;
  s.magnitude = mag;
  return s;
}

ActionContext Ctx(std::string agent = "a1", std::string session = "s1") {
  ActionContext c;
  c.agent_id = std::move(agent);
  c.session_id = std::move(session);
  c.canonical_action = "mcp:fs:read_file.read";
  c.tool_name = "read_file";
  c.timestamp = Time(std::chrono::seconds(100));
  return c;
}

TEST(ThreatScore, IsANoisyOrOfEffectiveWeights) {
  struct Case {
    std::vector<Signal> sigs;
    float want;
  };
  const std::vector<Case> cases = {
      {{}, 0},          {{W(0.8F)}, 0.8F},        {{W(0.5F), W(0.5F)}, 0.75F}, {{W(0.6F, true, 0)}, 0.18F},
      {{W(1.7F)}, 1},   {{W(0), W(-0.5F)}, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(ComputeThreatScore(c.sigs), c.want, 1e-6);
}

TEST(BehavioralScorer, WithoutGatesAllowsAndStillLearns) {
  auto cache = std::make_shared<BehaviorCache>(1024);
  BehavioralScorer s(cache, {});
  auto ctx = Ctx();
  const Decision d = s.Score(ctx);
  EXPECT_EQ(d.band, ConfidenceBand::kKnownSafe);
  EXPECT_EQ(d.action, "allow");
  EXPECT_EQ(d.gate_reached, "none");
  EXPECT_EQ(d.threat_score, 0);
  EXPECT_EQ(cache->Get("a1")->total_actions, 1U);
  EXPECT_EQ(s.SessionCount(), 1);
  EXPECT_EQ(s.TreeSessionCount(), 1);
  ASSERT_TRUE(ctx.tree_buffer);
  EXPECT_EQ(ctx.tree_buffer->ActionCount(), 1U);
  EXPECT_EQ(s.GetNoiseBudget().total, 1U);
  EXPECT_EQ(s.GetGate3(), nullptr);
}

TEST(BehavioralScorer, TheExitingGateDecidesWithEarlierSignals) {
  auto cache = std::make_shared<BehaviorCache>(1024);
  BehavioralScorer s(cache, {std::make_shared<FixedGate>(std::vector<Signal>{W(0.5F)}, false, 0),
                             std::make_shared<FixedGate>(std::vector<Signal>{W(0.5F)}, true, 7)});
  auto ctx = Ctx();
  const Decision d = s.Score(ctx);
  EXPECT_EQ(d.signals.size(), 2U);
  EXPECT_NEAR(d.threat_score, 0.75F, 1e-6);
  EXPECT_EQ(d.action, "flag");
  EXPECT_EQ(d.gate_reached, "fixed");
  const NoiseBudget nb = s.GetNoiseBudget();
  EXPECT_EQ(nb.total, 1U);
  EXPECT_EQ(nb.known_safe + nb.uncertain + nb.anomalous, 0U);

  BehavioralScorer no_exit(cache, {std::make_shared<FixedGate>(std::vector<Signal>{W(0.9F)}, false, 2)});
  auto c2 = Ctx();
  const Decision d2 = no_exit.Score(c2);
  EXPECT_EQ(d2.threat_score, 0);
  EXPECT_EQ(d2.signals.size(), 1U);
}

TEST(BehavioralScorer, NoiseBudgetStates) {
  struct Case {
    int safe, uncertain, anomalous;
    const char* want;
  };
  const Case cases[] = {{0, 0, 0, "healthy"}, {98, 1, 0, "healthy"}, {100, 0, 0, "blind"}, {95, 0, 5, "noisy"}};
  for (const auto& c : cases) {
    auto cache = std::make_shared<BehaviorCache>(1024);
    BehavioralScorer safe(cache, {});
    BehavioralScorer unc(cache, {std::make_shared<FixedGate>(std::vector<Signal>{}, true, 1)});
    BehavioralScorer ano(cache, {std::make_shared<FixedGate>(std::vector<Signal>{}, true, 2)});
    // One scorer carries the counts: the gate list decides each band.
    BehavioralScorer* one = &safe;
    (void)one;
    std::vector<std::shared_ptr<Gate>> none;
    for (int i = 0; i < c.safe; ++i) {
      auto x = Ctx();
      safe.Score(x);
    }
    NoiseBudget nb = safe.GetNoiseBudget();
    if (c.uncertain + c.anomalous > 0) {
      // Mixed bands through a gate whose band follows a counter.
      class Seq : public Gate {
       public:
        explicit Seq(std::vector<int> bands) : bands_(std::move(bands)) {}
        GateResult Evaluate(ActionContext&, AgentFingerprint&, SessionBuffer&, const std::vector<Signal>&) override {
          return GateResult{{}, true, static_cast<ConfidenceBand>(bands_[i_++])};
        }
        std::string Name() const override { return "seq"; }
        std::vector<int> bands_;
        std::size_t i_ = 0;
      };
      std::vector<int> bands(c.safe, 0);
      bands.insert(bands.end(), c.uncertain, 1);
      bands.insert(bands.end(), c.anomalous, 2);
      BehavioralScorer mixed(cache, {std::make_shared<Seq>(bands)});
      for (std::size_t i = 0; i < bands.size(); ++i) {
        auto x = Ctx();
        mixed.Score(x);
      }
      nb = mixed.GetNoiseBudget();
    }
    EXPECT_EQ(nb.status, c.want) << c.safe << "/" << c.uncertain << "/" << c.anomalous;
  }
}

TEST(BehavioralScorer, TreesSessionsEnvelopesAndExport) {
  auto cache = std::make_shared<BehaviorCache>(1024);
  BehavioralScorer s(cache, {});
  s.SetGroupEnvelopeCache(std::make_shared<GroupEnvelopeCache>(1h));
  auto c1 = Ctx("member", "s1");
  c1.group_id = "g";
  s.Score(c1);
  auto c2 = Ctx("newcomer", "s2");
  c2.group_id = "g";
  s.Score(c2);
  ASSERT_TRUE(c2.group_envelope);
  EXPECT_EQ(c2.group_envelope->total_actions, 1U);
  // The envelope's membership filters are empty (a snapshot copies none).
  EXPECT_TRUE(c2.group_envelope->IsNovelTool("read_file.read"));
  EXPECT_EQ(cache->Get("member")->group_id, "g");

  std::vector<std::string> exported;
  auto cb = [&](const SessionSnapshot& snap) { exported.push_back(snap.session_id); };
  s.ExportLongSessions(0s, cb);
  EXPECT_EQ(exported.size(), 2U);
  s.ExportLongSessions(0s, cb);
  EXPECT_EQ(exported.size(), 2U);  // nothing new since
  auto again = Ctx("member", "s1");
  s.Score(again);
  s.ExportLongSessions(0s, cb);
  EXPECT_EQ(exported.size(), 3U);
  s.ExportLongSessions(1h, cb);
  EXPECT_EQ(exported.size(), 3U);
}

TEST(BehavioralScorer, TheReaperFlushesIdleSessionsToTheCallbackOfItsFirstStart) {
  Time now = Time(std::chrono::hours(1000));
  auto cache = std::make_shared<BehaviorCache>(1024);
  BehavioralScorer s(cache, {}, [&now] { return now; });
  std::vector<SessionSnapshot> first, later;
  s.SetReaperCallback([&](const SessionSnapshot& snap) { first.push_back(snap); });
  s.Start();
  s.SetReaperCallback([&](const SessionSnapshot& snap) { later.push_back(snap); });
  s.Stop();
  s.Start();  // the stopped worker does not run again
  auto old = Ctx("a1", "old");
  s.Score(old);
  now += 20min;
  auto recent = Ctx("a2", "recent");
  s.Score(recent);
  now += 11min;  // "old" idle 31 minutes, "recent" 11
  s.Reap();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(first[0].session_id, "old");
  EXPECT_TRUE(first[0].is_final);
  EXPECT_EQ(first[0].actions.size(), 1U);
  EXPECT_EQ(s.SessionCount(), 1);
  EXPECT_EQ(s.TreeSessionCount(), 1);  // the tree of a1 went with its idle time
  // The reaped session's next action starts a fresh entry.
  auto back = Ctx("a1", "old");
  s.Score(back);
  EXPECT_EQ(s.SessionCount(), 2);
}

class Gate3Test : public ::testing::Test {
 protected:
  Gate3Test() {
    g_.corroboration_min = 1;
    g_.session_escalation_min = 0;
    g_.flow_divergence_threshold = 0.9;
    g_.resource_flow_threshold = 10;
    g_.depth_divergence_threshold = 0.9;
    g_.risk_zscore_threshold = 100;
    g_.cold_start_max_actions = 10;
    g_.jsd_threshold = 0.1;
  }
  // n pushes alternating read (0) and delete (2) at depth d.
  static void Fill(SessionBuffer& b, int n, std::uint8_t depth = 0) {
    for (int i = 0; i < n; ++i) {
      ActionSummary a;
      a.capability = i % 2 == 0 ? 0 : 2;
      a.depth = depth;
      a.resource_hash = 5;
      b.Push(a);
    }
  }
  Gate3 g_;
  std::shared_ptr<AgentFingerprint> fp_ = NewFingerprint("a");
  ActionContext ctx_ = Ctx();
  std::vector<Signal> one_prior_{W(0.1F)};
};

TEST_F(Gate3Test, WithoutCorroborationEveryActionIsUncertainAndEscalates) {
  SessionBuffer b;
  for (int i = 1; i <= 3; ++i) {
    GateResult r = g_.Evaluate(ctx_, *fp_, b, {});
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.band, ConfidenceBand::kUncertain);
    EXPECT_TRUE(r.signals.empty());
    EXPECT_EQ(b.Band2Count(), i);
  }
}

TEST_F(Gate3Test, EvidenceOfWeightPointSixIsAnomalous) {
  SessionBuffer b;
  Fill(b, 6, 3);
  // The flow against an all-zero baseline diverges by 0.5; only the depth
  // check is set to fire (the baseline has no depths at all).
  g_.depth_divergence_threshold = 0.4;
  GateResult r = g_.Evaluate(ctx_, *fp_, b, one_prior_);
  ASSERT_EQ(r.band, ConfidenceBand::kAnomalous);
  ASSERT_FALSE(r.signals.empty());
  EXPECT_EQ(r.signals.back().name, "flow:depth_anomaly");
  EXPECT_EQ(r.signals.back().description, "depth-capability profile diverges from baseline (JSD=0.500)");

  // A flow divergence touching capability 2 weighs 0.7 ...
  g_.depth_divergence_threshold = 0.9;
  g_.flow_divergence_threshold = 0.4;
  r = g_.Evaluate(ctx_, *fp_, b, one_prior_);
  ASSERT_EQ(r.signals.size(), 1U);
  EXPECT_EQ(r.signals[0].name, "flow:structural_divergence");
  EXPECT_FLOAT_EQ(r.signals[0].weight, 0.7F);
  EXPECT_EQ(r.band, ConfidenceBand::kAnomalous);

  // ... and without a sensitive capability 0.4, which alone stays uncertain.
  SessionBuffer calm;
  for (int i = 0; i < 6; ++i) {
    ActionSummary a;
    a.capability = i % 2 == 0 ? 0 : 1;
    calm.Push(a);
  }
  r = g_.Evaluate(ctx_, *fp_, calm, one_prior_);
  ASSERT_EQ(r.signals.size(), 1U);
  EXPECT_FLOAT_EQ(r.signals[0].weight, 0.4F);
  EXPECT_EQ(r.band, ConfidenceBand::kUncertain);
}

TEST_F(Gate3Test, EnoughPriorSignalsAreAnomalousWithoutEvidence) {
  SessionBuffer b;
  GateResult r = g_.Evaluate(ctx_, *fp_, b, {W(0.1F), W(0.1F), W(0.1F)});
  EXPECT_EQ(r.band, ConfidenceBand::kAnomalous);
  EXPECT_TRUE(r.signals.empty());
}

TEST_F(Gate3Test, FloorsSignaturesTreesAndTheGroupEnvelope) {
  SessionBuffer b;
  Fill(b, 6, 5);
  auto floors = std::make_shared<BaselineFloors>();
  floors->depth_floor[0] = 3;
  floors->depth_floor[2] = 7;  // never violated
  floors->resource_crossing_floor[0][2] = 1;
  g_.floors = floors;
  auto reg = std::make_shared<ThreatSignatureRegistry>(1h, 1h, [] {});
  ThreatSignature sig;
  sig.id = "rd";
  sig.name = "read then delete";
  sig.flow_shape[0][2] = 1;
  sig.flow_shape[2][0] = 1;
  sig.max_jsd = 0.3;
  sig.severity = "high";
  sig.weight = 0.8F;
  ASSERT_TRUE(reg->Add(sig));
  g_.signatures = reg;
  ctx_.tree_buffer = NewSessionBuffer();
  Fill(*ctx_.tree_buffer, 5);
  std::vector<std::string> names;
  for (const auto& s : g_.CollectStructuralEvidence(ctx_, *fp_, b)) names.push_back(s.name + "=" + std::to_string(s.weight));
  EXPECT_THAT(names, ::testing::ElementsAre("floor:depth_violation=0.700000", "floor:resource_crossing_violation=0.800000",
                                            "threat:rd=0.800000", "tree:threat_match:rd=1.000000"));

  // Cold start: the group has seen the tool and the capability matches.
  Gate3 cold = g_;
  cold.floors = nullptr;
  cold.signatures = nullptr;
  auto env = NewFingerprint("group");
  env->tool_seen.Add("read_file.read");
  env->cap_dist[0] = 1;
  ctx_.group_envelope = env;
  SessionBuffer fresh;
  GateResult r = cold.Evaluate(ctx_, *fp_, fresh, one_prior_);
  EXPECT_EQ(r.band, ConfidenceBand::kUncertain);
  ASSERT_EQ(r.signals.size(), 1U);
  EXPECT_EQ(r.signals[0].name, "group:envelope_match");
  EXPECT_EQ(fresh.Band2Count(), 0);
}

TEST(Gate3Magnitudes, FiringAndSaturating) {
  EXPECT_EQ(FiringMagnitude(0.9, 1), std::make_pair(false, 0.0F));
  EXPECT_EQ(FiringMagnitude(0.75, 0.5), std::make_pair(true, 0.5F));
  EXPECT_EQ(FiringMagnitude(0.2, -1), std::make_pair(true, 0.2F));
  EXPECT_EQ(SaturatingMagnitude(1, 2, 3), std::make_pair(true, 0.0F));
  EXPECT_EQ(SaturatingMagnitude(5, 2, 3), std::make_pair(true, 0.5F));
  EXPECT_EQ(SaturatingMagnitude(5, 2, 0), std::make_pair(false, 0.0F));
}

}  // namespace
}  // namespace tovra::behavioral
