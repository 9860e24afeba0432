#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/behavioral/byte_order.h"
#include "internal/behavioral/fingerprint.h"

namespace tovra::behavioral {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Time At(std::int64_t secs) { return Time(std::chrono::seconds(secs)); }

std::shared_ptr<AgentFingerprint> Learned() {
  auto fp = NewFingerprint("agent-7");
  fp->group_id = "openai";
  const char* actions[] = {"mcp:fs:read_file.read", "mcp:fs:write_file.write", "tool:unknown:Bash.execute",
                           "mcp:fs:read_file.read"};
  for (int i = 0; i < 4; ++i) {
    ActionContext a;
    a.canonical_action = actions[i];
    a.tool_name = "t" + std::to_string(i % 3);
    a.server_name = "fs";
    a.ip_addr = "10.0.0.1";
    a.timestamp = At(1700000000 + 5 * i);
    a.resource_hash = 99;
    a.depth = i;
    a.risk_score = static_cast<float>(i) * 10;
    fp->Update(a);
  }
  return fp;
}

// Field offsets of the version-2 form of a fingerprint whose AgentID is id
// and whose lastCanonical is canonical.
std::size_t LastCanonicalEnd(const std::string& id, const std::string& canonical) {
  return 1 + 4 + id.size() + 8 + 8 + 48 + 96 + 17 + 8 + 40 + 40 + 2048 + 8 + 4 + canonical.size();
}

void ExpectSameStored(const AgentFingerprint& a, const AgentFingerprint& b) {
  EXPECT_EQ(a.agent_id, b.agent_id);
  EXPECT_EQ(a.last_updated, b.last_updated);
  EXPECT_EQ(a.total_actions, b.total_actions);
  EXPECT_EQ(a.cap_dist, b.cap_dist);
  EXPECT_EQ(a.hourly_activity, b.hourly_activity);
  EXPECT_EQ(a.interval_ewma, b.interval_ewma);
  EXPECT_EQ(a.interval_var, b.interval_var);
  EXPECT_EQ(a.risk_stats, b.risk_stats);
  EXPECT_EQ(a.interval_welford, b.interval_welford);
  EXPECT_EQ(a.tool_freq, b.tool_freq);
  EXPECT_EQ(a.last_action_time, b.last_action_time);
  EXPECT_EQ(a.last_canonical, b.last_canonical);
  EXPECT_EQ(a.flow_matrix, b.flow_matrix);
  EXPECT_EQ(a.resource_flow_sketch, b.resource_flow_sketch);
  EXPECT_EQ(a.depth_profile, b.depth_profile);
  EXPECT_EQ(a.temporal_flow_gap, b.temporal_flow_gap);
  EXPECT_EQ(a.temporal_flow_var, b.temporal_flow_var);
  EXPECT_EQ(a.last_capability, b.last_capability);
  EXPECT_EQ(a.last_resource_hash, b.last_resource_hash);
  EXPECT_EQ(a.domain_seen, b.domain_seen);
  EXPECT_EQ(a.server_seen, b.server_seen);
  EXPECT_EQ(a.tool_seen, b.tool_seen);
  EXPECT_EQ(a.unique_tools, b.unique_tools);
  EXPECT_EQ(a.unique_servers, b.unique_servers);
  EXPECT_EQ(a.unique_ips, b.unique_ips);
  EXPECT_EQ(a.seq_model, b.seq_model);
}

TEST(FingerprintBinary, Version2ReadsBackEveryStoredField) {
  auto fp = Learned();
  auto bytes = fp->MarshalBinary();
  ASSERT_TRUE(bytes);
  const std::size_t blocks = fp->domain_seen.MarshalBinary().size() + fp->server_seen.MarshalBinary().size() +
                             fp->tool_seen.MarshalBinary().size() + fp->unique_tools.MarshalBinary().size() +
                             fp->unique_servers.MarshalBinary().size() + fp->unique_ips.MarshalBinary().size();
  EXPECT_EQ(bytes->size(), 5319 + fp->agent_id.size() + fp->last_canonical.size() + blocks);
  EXPECT_EQ((*bytes)[0], 2);
  EXPECT_EQ(fp->domain_seen.bits(), 480U);
  EXPECT_EQ(fp->server_seen.bits(), 959U);
  EXPECT_EQ(fp->tool_seen.bits(), 1918U);
  EXPECT_EQ(fp->tool_seen.hashes(), 7U);
  auto back = NewFingerprint("");
  ASSERT_TRUE(back->UnmarshalBinary(*bytes + "trailing bytes are ignored"));
  ExpectSameStored(*back, *fp);
  EXPECT_EQ(back->group_id, "");
  EXPECT_FALSE(back->dirty);
}

TEST(FingerprintBinary, Version1LacksTheFlowSection) {
  auto fp = Learned();
  std::string v2 = *fp->MarshalBinary();
  const std::size_t cut = LastCanonicalEnd(fp->agent_id, fp->last_canonical);
  std::string v1 = v2.substr(0, cut) + v2.substr(cut + 576 + 512 + 384 + 576 + 576 + 1 + 8);
  v1[0] = 1;
  auto back = NewFingerprint("");
  ASSERT_TRUE(back->UnmarshalBinary(v1));
  EXPECT_EQ(back->last_capability, 255);
  EXPECT_EQ(back->total_actions, 4U);
  EXPECT_EQ(back->flow_matrix, FlowMatrix{});
  EXPECT_EQ(back->seq_model, fp->seq_model);
}

TEST(FingerprintBinary, RefusesShortBadAndOverlongForms) {
  auto fp = Learned();
  const std::string good = *fp->MarshalBinary();
  auto with_u32 = [](std::string s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::size_t bloom_at = LastCanonicalEnd(fp->agent_id, fp->last_canonical) + 576 + 512 + 384 + 576 + 576 + 9;
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one byte", std::string("\x02", 1), "behavioral: fingerprint data too short"},
      {"no AgentID", std::string("\x02\x00", 2), "read AgentID: unexpected EOF"},
      {"version 3", std::string("\x03\x00\x00", 3), "behavioral: unsupported fingerprint version 3"},
      {"string over its cap", with_u32(good, 1, 1048577), "read AgentID: behavioral: string length 1048577 exceeds max 1048576"},
      {"string past the end", with_u32(good, 1, 1048576), "read AgentID: behavioral: string length exceeds data"},
      {"cut in HourlyActivity", good.substr(0, 1 + 4 + 7 + 8 + 8 + 48 + 4 * 5 + 2), "read HourlyActivity[5]: unexpected EOF"},
      {"bloom over its cap", with_u32(good, bloom_at, 262145), "read DomainSeen: behavioral: bloom length 262145 exceeds max 262144"},
      {"bloom past the end", with_u32(good, bloom_at, 262144), "read DomainSeen: behavioral: bloom length exceeds data"},
      {"cut in the chain", good.substr(0, good.size() - 1), "read MarkovChain: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto f = NewFingerprint("x");
    auto st = f->UnmarshalBinary(c.input);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

TEST(FingerprintBinary, ALastCapabilityOutsideTheVocabularyIsRefused) {
  auto fp = Learned();
  std::string bytes = *fp->MarshalBinary();
  const std::size_t at = LastCanonicalEnd(fp->agent_id, fp->last_canonical) + 576 + 512 + 384 + 576 + 576;
  ASSERT_EQ(static_cast<std::uint8_t>(bytes[at]), fp->last_capability);
  for (int cap : {12, 200, 254}) {
    bytes[at] = static_cast<char>(cap);
    auto f = NewFingerprint("x");
    auto st = f->UnmarshalBinary(bytes);
    ASSERT_FALSE(st) << cap;
    EXPECT_EQ(st.error().Text(), "behavioral: lastCapability " + std::to_string(cap) + " out of range");
  }
  for (int cap : {0, 11, 255}) {
    bytes[at] = static_cast<char>(cap);
    auto f = NewFingerprint("x");
    EXPECT_TRUE(f->UnmarshalBinary(bytes)) << cap;
    EXPECT_EQ(f->last_capability, cap);
  }
}

TEST(FingerprintBinary, AFailedReadLeavesTheFingerprintUnchanged) {
  auto target = Learned();
  const std::string before = *target->MarshalBinary();
  auto other = NewFingerprint("someone-else");
  ActionContext a;
  a.canonical_action = "mcp:git:push.send";
  a.tool_name = "push";
  a.timestamp = At(5);
  other->Update(a);
  const std::string bytes = *other->MarshalBinary();
  // Fails at the very end, after every other field was read.
  ASSERT_FALSE(target->UnmarshalBinary(bytes.substr(0, bytes.size() - 10)));
  EXPECT_EQ(*target->MarshalBinary(), before);
  EXPECT_EQ(target->agent_id, "agent-7");
  EXPECT_EQ(target->group_id, "openai");
}

}  // namespace
}  // namespace tovra::behavioral
