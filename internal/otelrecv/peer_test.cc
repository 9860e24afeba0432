#include "internal/otelrecv/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/otelrecv/test_support.h"

namespace tovra::otelrecv {
namespace {

using testing::DropsFixture;
using testing::FakePeers;
using testing::FakeSessions;

const PeerFacts kFacts{[](std::int64_t) { return std::optional<std::int64_t>(111); },
                       [](std::int64_t) { return std::optional<std::uint32_t>(0); }};

TEST(PeerTest, OneLookupPerConnectionUntilItWorks) {
  FakePeers peers(77);
  ConnPeer c("127.0.0.1:5000", LocalEndOf("127.0.0.1:4318"));
  EXPECT_FALSE(c.Peek().second);
  peers.fail = true;
  EXPECT_EQ(c.Resolve(peers, kFacts), Peer{});
  peers.fail = false;
  const Peer want{77, 111, 0, true, true};
  EXPECT_EQ(c.Resolve(peers, kFacts), want);
  EXPECT_EQ(c.Resolve(peers, kFacts), want);
  EXPECT_EQ(peers.lookups.load(), 2);
  EXPECT_EQ(c.Peek(), std::make_pair(want, true));
  ConnPeer other("127.0.0.1:5001", LocalEndOf("127.0.0.1:4318"));
  other.Resolve(peers, kFacts);
  EXPECT_EQ(peers.lookups.load(), 3);
}

TEST(PeerTest, RemoteWithoutAUsablePortIsNoOwner) {
  FakePeers peers(77);
  for (const char* remote : {"127.0.0.1:0", "127.0.0.1:x", "nohostport"}) {
    ConnPeer c(remote, {});
    EXPECT_EQ(c.Resolve(peers, kFacts), (Peer{0, 0, 0, false, true})) << remote;
  }
  EXPECT_EQ(peers.lookups.load(), 0);
}

TEST(PeerTest, LocalEndOf) {
  const auto e = LocalEndOf("[::ffff:127.0.0.1]:4318");
  ASSERT_TRUE(e.addr);
  EXPECT_TRUE(e.addr->v4);
  EXPECT_EQ(e.port, 4318);
  EXPECT_FALSE(LocalEndOf("bogus").addr);
}

TEST(PeerTest, LookupSender) {
  FakeSessions s;
  s.live[10] = FakeSessions::Make("root", 10, "claude-code");
  s.live[11] = FakeSessions::Make("root", 10, "claude-code");  // a child of 10
  unisession::EndedSession ended;
  ended.session_id = "gone";
  ended.platform = "codex";
  ended.root_started_at = unisession::TimePoint{} + std::chrono::microseconds(5000);
  s.ended[20] = ended;
  struct Case {
    Peer peer;
    std::string id, state;
    bool is_root, mismatch;
  };
  const std::vector<Case> cases = {
      {{10, 0, 0, true, true}, "root", "tracked", true, false},
      {{11, 0, 0, true, true}, "root", "tracked", false, false},
      {{20, 5000, 0, true, true}, "gone", "ended", true, false},
      {{20, 0, 0, true, true}, "", "", false, true},
      {{20, 4999, 0, true, true}, "", "", false, true},
      {{30, 1, 0, true, true}, "", "", false, false},
      {{0, 0, 0, false, true}, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer.pid);
    const SenderSession got = LookupSender(&s, c.peer);
    EXPECT_EQ(got.session_id, c.id);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.is_root, c.is_root);
    EXPECT_EQ(got.ended_mismatch, c.mismatch);
  }
  s.minted[11] = FakeSessions::Make("own", 11, "gemini-cli");
  EXPECT_EQ(LookupSender(&s, Peer{11, 0, 0, true, true}).session_id, "own");
  EXPECT_TRUE(LookupSender(&s, Peer{11, 0, 0, true, true}).is_root);
  EXPECT_EQ(LookupSender(nullptr, Peer{10, 0, 0, true, true}).state, "");
}

class PlatformForTest : public DropsFixture {};

TEST_F(PlatformForTest, Choices) {
  struct Case {
    std::string name;
    std::string service;
    SenderSession s;
    std::string platform, source, drop;
  };
  SenderSession root{"id", 1, "claude-code", "tracked", true, false};
  SenderSession child = root;
  child.is_root = false;
  const std::vector<Case> cases = {
      {"root, other harness named", "gemini-cli", root, "claude-code", "peer_session",
       "root_service_name_contradicts_session"},
      {"root, own name", "claude-code", root, "claude-code", "peer_session", ""},
      {"root, unknown name", "frobnicator", root, "claude-code", "peer_session", "service_name_unaliased"},
      {"child, other harness named", "gemini-cli", child, "gemini-cli", "nested_service_name",
       "nested_harness_claim"},
      {"child, own name", "claude-code", child, "claude-code", "peer_descendant", ""},
      {"no session, alias", " Claude-Code ", {}, "claude-code", "service_name_alias", ""},
      {"no session, unknown", "frobnicator", {}, "", "", "service_name_unaliased"},
      {"no session, blanks", "   ", {}, "", "", "service_name_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = c.drop.empty() ? 0 : Dropped("otel_platform", c.drop);
    auto [platform, source] = PlatformFor({{"service.name", c.service}}, "OTEL_EVENT", c.s);
    EXPECT_EQ(platform, c.platform);
    EXPECT_EQ(source, c.source);
    if (!c.drop.empty()) EXPECT_EQ(Dropped("otel_platform", c.drop), before + 1);
  }
}

TEST(ReportedPlatformsTest, WindowIsStrictAndSorted) {
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  ReportedPlatforms r([&] { return now; });
  // Only verified OTel platforms reported by their service names count.
  r.Observe("gemini-cli", "service_name_alias");
  now += std::chrono::seconds(1);
  r.Observe("claude-code", "nested_service_name");
  r.Observe("codex", "peer_session");
  r.Observe("", "service_name_alias");
  now += std::chrono::minutes(5) - std::chrono::seconds(1);
  EXPECT_THAT(r.Within(std::chrono::minutes(5)), ::testing::ElementsAre("claude-code"));
  now -= std::chrono::seconds(1);
  EXPECT_THAT(r.Within(std::chrono::minutes(5)), ::testing::ElementsAre("claude-code", "gemini-cli"));
}

}  // namespace
}  // namespace tovra::otelrecv
