#include "internal/ids/event_id.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::ids {
namespace {

std::uint64_t MillisOf(const std::string& id) {
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  return std::stoull(hex, nullptr, 16);
}

TEST(NewEventIDTest, Form) {
  const std::string id = NewEventID();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;  // the 15th character: version 7
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC variant
}

TEST(NewEventIDTest, CarriesTheCurrentMillisecond) {
  const auto now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = now();
  const std::string id = NewEventID();
  const std::uint64_t after = now();
  EXPECT_GE(MillisOf(id), before);
  EXPECT_LE(MillisOf(id), after + 1);  // the in-process sequence may carry one millisecond
}

TEST(NewEventIDTest, LaterSortsAfterEarlier) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(NewEventID());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  }
  const std::string a = NewEventID();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string b = NewEventID();
  EXPECT_LT(a, b);
  EXPECT_LT(MillisOf(a), MillisOf(b));
}

TEST(NewEventIDTest, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(NewEventID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tovra::ids
