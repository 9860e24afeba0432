#include "internal/eventid/keyer.h"

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <gtest/gtest.h>

namespace tovra::eventid {
namespace {

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(KeyerTest, IDForm) {
  const Keyer k = New();
  const std::string id = k.ID(kDrop, "hook_intent_channel", "channel_full_new", "", "1700000000000000000");
  ASSERT_EQ(id.size(), 29u) << id;
  EXPECT_EQ(id.substr(0, 5), "drop_");
  EXPECT_TRUE(IsLowerHex(id.substr(5))) << id;
}

TEST(KeyerTest, DigestFormAndRelationToID) {
  const Keyer k = New();
  const std::string d = k.Digest(kCapTurn, "conv", "{}");
  ASSERT_EQ(d.size(), 64u);
  EXPECT_TRUE(IsLowerHex(d));
  EXPECT_EQ(k.ID(kCapTurn, "conv", "{}"), "capturn_" + d.substr(0, 24));
  EXPECT_EQ(k.Digest(kCapResp, "resp_123").substr(0, 16).size(), 16u);
}

TEST(KeyerTest, DeterministicPerKeyDifferentAcrossKeys) {
  const Keyer a = New();
  const Keyer b = New();
  EXPECT_EQ(a.ID(kDrop, "l", "r"), a.ID(kDrop, "l", "r"));
  EXPECT_NE(a.ID(kDrop, "l", "r"), b.ID(kDrop, "l", "r"));
  EXPECT_EQ(&Process(), &Process());
  EXPECT_EQ(Process().Digest("k", "x"), Process().Digest("k", "x"));
}

TEST(KeyerTest, FramingSeparatesFields) {
  const Keyer k = New();
  const std::vector<std::pair<std::string, std::string>> distinct = {
      {k.Digest("k", "ab", "c"), k.Digest("k", "a", "bc")},
      {k.Digest("x"), k.Digest("", "x")},
      {k.Digest("k", ""), k.Digest("k")},
      {k.Digest("k", "", ""), k.Digest("k", "")},
      {k.Digest("ka", "b"), k.Digest("k", "ab")},
  };
  for (const auto& [x, y] : distinct) EXPECT_NE(x, y);
}

TEST(KeyerTest, SpanAndVariadicFormsAgree) {
  const Keyer k = New();
  const std::string owned = "owned";
  const std::vector<std::string_view> fields = {"a", owned, "c"};
  EXPECT_EQ(k.Digest("k", fields), k.Digest("k", "a", owned, "c"));
  EXPECT_EQ(k.ID("k", fields), k.ID("k", std::string("a"), owned, "c"));
}

TEST(KeyerTest, PrintsRedactedInEveryWay) {
  const Keyer k = New();
  const Keyer& ref = k;
  std::ostringstream os;
  os << k << "|" << ref;
  EXPECT_EQ(os.str(), "eventid.Keyer{key:[redacted]}|eventid.Keyer{key:[redacted]}");
  for (const std::string& s : {fmt::format("{}", k), fmt::format("{}", ref), fmt::format("{:>60}", k),
                               fmt::format("{:x}", ref), fmt::format("{:?}", k), fmt::to_string(k),
                               testing::PrintToString(k)}) {
    EXPECT_EQ(s, "eventid.Keyer{key:[redacted]}");
  }
}

TEST(KeyerTest, ConcurrentCallsAgree) {
  const std::string want = Process().ID(kDrop, "a", "b");
  std::vector<std::jthread> threads;
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 200; ++i) got[t] = Process().ID(kDrop, "a", "b");
    });
  }
  threads.clear();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tovra::eventid
