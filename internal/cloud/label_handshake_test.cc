#include "internal/cloud/label_handshake.h"

#include <gtest/gtest.h>

#include "internal/cloud/startup_tables.h"

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;

struct FakeNow {
  std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(1700000000);
  LabelKeyHandshake::NowFunc fn() {
    return [this] { return t; };
  }
};

TEST(LabelKeyHandshake, AcceptsAfterAdvertisementAndWaitsAfterAnAbsence) {
  FakeNow now;
  LabelKeyHandshake h(now.fn());
  EXPECT_FALSE(h.Accepts("severity"));  // nothing before the first answer
  h.Learn(R"(["severity","score"])");
  EXPECT_TRUE(h.Accepts("severity"));
  EXPECT_TRUE(h.Accepts("score"));
  EXPECT_FALSE(h.Accepts("layer"));

  h.Learn("");  // absent: every key marked absent
  EXPECT_FALSE(h.Accepts("severity"));
  h.Learn(R"(["severity"])");
  EXPECT_FALSE(h.Accepts("severity"));
  now.t += 9min + 59s;
  EXPECT_FALSE(h.Accepts("severity"));
  now.t += 1s;
  EXPECT_TRUE(h.Accepts("severity"));
  // A malformed advertisement leaves the learned state.
  for (std::string_view bad : {"3", R"({"severity":true})", R"("severity")", R"(["severity",1])"}) {
    h.Learn(bad);
    EXPECT_TRUE(h.Accepts("severity")) << bad;
  }
  h.Learn("null");  // a new absence starts the wait again
  h.Learn(R"(["severity"])");
  EXPECT_FALSE(h.Accepts("severity"));
}

TEST(WithholdUnadvertised, MarksRefusedKeysAndLeavesTheBatch) {
  std::vector<TovraEvent> batch(2);
  batch[0].labels = {{"severity", "high"}, {"layer", ""}, {"host", "h"}};
  batch[1].labels = {{"severity", std::string(kRedactionMarker)}, {"score", "3"}};
  std::vector<std::string> asked;
  auto refuse_all = [&](std::string_view k) {
    asked.emplace_back(k);
    return false;
  };
  const WithheldBatch out = WithholdUnadvertised(batch, refuse_all);
  EXPECT_EQ(asked, (std::vector<std::string>{"severity", "score"}));  // empty and marker values are not tested
  EXPECT_EQ(out.events[0].labels.at("severity"), kRedactionMarker);
  EXPECT_EQ(out.events[0].labels.at("host"), "h");
  EXPECT_EQ(out.events[1].labels.at("score"), kRedactionMarker);
  EXPECT_EQ(out.counts, (WithheldCounts{{"score", 1}, {"severity", 1}}));
  EXPECT_EQ(batch[0].labels.at("severity"), "high");

  const WithheldBatch kept = WithholdUnadvertised(batch, [](std::string_view) { return true; });
  EXPECT_EQ(kept.events, batch);
  EXPECT_TRUE(kept.counts.empty());

  const auto before = UnadvertisedCounts()["severity"];
  BookWithheld(out.counts);
  BookWithheld(out.counts);
  EXPECT_EQ(UnadvertisedCounts()["severity"] - before, 2);
}

}  // namespace
}  // namespace tovra::cloud
