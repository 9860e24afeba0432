// Event pushes against the stand-in control plane, and the partial answers.
#include "internal/cloud/ingest_push.h"

#include <gtest/gtest.h>

#include "internal/cloud/client.h"
#include "internal/cloud/pin_roots.h"
#include "internal/cloud/startup_tables.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/json/document.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

using fakecloud::Answer;
constexpr const char* kHost = "api.tovra.io";
constexpr const char* kMachine = "11111111-2222-4333-8444-555555555555";

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::ResetDefaultForTesting();
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
    DropReasons();
  }
  void TearDown() override {
    drops::ResetDefaultForTesting();
    SetPinTableForTesting(std::nullopt);
  }

  void StartFake() {
    fakecloud::ServerOptions so;
    so.dns_names = {kHost};
    auto s = fakecloud::Server::Start(so);
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
    SetPinTableForTesting(PinTable{"tovra.io", {{"test root", srv_->chain().ca_pem}}});
    ClientOptions o;
    o.clock = &clk_;
    o.env = [](std::string_view) { return std::string(); };
    o.resolver.cache_dir = env_.Path("no-cache").string();
    o.resolver.public_resolvers = {};
    o.resolver.system = [](std::string_view, std::chrono::milliseconds,
                           std::stop_token) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    client_ = std::make_unique<Client>(fmt::format("https://{}:{}", kHost, srv_->port()), "tok", kMachine, o);
  }

  std::uint64_t Total(std::string_view layer) const {
    std::uint64_t n = 0;
    for (const auto& rc : counter_->DroppedByReason()) n += rc.layer == layer ? rc.count : 0;
    return n;
  }
  std::uint64_t Dropped(std::string_view layer, std::string_view reason, std::string_view) const {
    std::uint64_t n = 0;
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == layer && rc.reason == reason) n += rc.count;
    }
    return n;
  }

  testutil::TempEnv env_;
  clock::Fake clk_{std::chrono::system_clock::now()};
  std::shared_ptr<drops::Counter> counter_;
  std::unique_ptr<fakecloud::Server> srv_;
  std::unique_ptr<Client> client_;
};

std::vector<TovraEvent> Batch(int n, const std::string& action = "TOOL_CALL") {
  std::vector<TovraEvent> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)].event_id = "e" + std::to_string(i);
    out[static_cast<std::size_t>(i)].action_type = action;
  }
  return out;
}

TEST_F(IngestTest, PartialAnswers) {
  struct Case {
    std::string name;
    std::vector<TovraEvent> batch;
    std::int64_t accepted, rejected;
    std::vector<IngestErrorEntry> errors;
    std::int64_t want_accepted, want_rejected;
    std::vector<std::int64_t> retryable;
    std::uint64_t named, elided;
  };
  const std::string future = "timestamp too far in the future";
  const std::vector<Case> cases = {
      {"future skew is retryable", Batch(10), 8, 2, {{3, future}, {5, "bad schema"}}, 8, 2, {3}, 1, 0},
      {"more refused than the batch", Batch(3), 0, 5, {{1, "bad"}}, 0, 3, {}, 1, 2},
      {"index outside, same index twice", Batch(10), 7, 3, {{10, future}, {4, future}, {4, future}}, 7, 3, {4}, 2, 0},
      {"drop rows only", Batch(2, "EVENT_DROPPED"), 0, 2, {}, 0, 2, {}, 0, 2},
  };
  for (const Case& c : cases) {
    const std::uint64_t named0 = Total("ingest_rejected");
    const std::uint64_t elided0 = Dropped("ingest_rejected", "reason_elided_by_ingest", "");
    const PushResult r = PartialIngestResult(c.batch, c.accepted, c.rejected, c.errors);
    EXPECT_EQ(r.accepted, c.want_accepted) << c.name;
    EXPECT_EQ(r.rejected, c.want_rejected) << c.name;
    std::vector<std::int64_t> retry;
    if (r.retryable) {
      for (const auto& [i, _] : *r.retryable) retry.push_back(i);
    }
    EXPECT_EQ(retry, c.retryable) << c.name;
    const std::uint64_t elided = Dropped("ingest_rejected", "reason_elided_by_ingest", "") - elided0;
    EXPECT_EQ(elided, c.elided) << c.name;
    EXPECT_EQ(Total("ingest_rejected") - named0 - elided, c.named) << c.name;
  }
  bool named_bad_schema = false;
  for (const auto& rc : counter_->DroppedByReason()) {
    named_bad_schema |= rc.layer == "ingest_rejected" && rc.reason == "bad schema";
  }
  EXPECT_TRUE(named_bad_schema);
}

TEST_F(IngestTest, PushAnswersByStatus) {
  StartFake();
  struct Case {
    std::string name;
    Answer answer;
    bool ok;
    std::string error_prefix;
    std::int64_t accepted;
  };
  const std::vector<Case> cases = {
      {"2xx without a body", Answer{200, {}, ""}, true, "", 3},
      {"2xx not JSON", Answer{202, {}, "<html>"}, true, "", 3},
      {"2xx partial", Answer{200, {}, R"({"accepted":2,"rejected":1,"errors":[{"index":0,"reason":"x"}]})"}, true, "",
       2},
      {"203 is no success", Answer{203, {}, "odd"}, false,
       "events push returned status 203 body=odd batch_size=3 first={id:e0 source: action_type:TOOL_CALL tool: "
       "args_len:0 result_len:0}",
       0},
      {"422", Answer{422, {}, R"({"errors":[{"index":1,"reason":"a"},{"index":1,"reason":"b"}]})"}, false,
       "ingest permanently rejected all 3 events (422)", 0},
      {"429 with Retry-After", Answer{429, {{"Retry-After", "30"}, {"X-RateLimit-Remaining", "abc"}}, "slow"}, false,
       "events push returned status 429 (rate limited) retry_after=30s remaining=-1 limit=-1 body=slow batch_size=3",
       0},
      {"429 without Retry-After", Answer{429, {}, ""}, false,
       "events push returned status 429 (rate limited) retry_after=none", 0},
  };
  for (const Case& c : cases) {
    srv_->ClearScript();
    srv_->ClearRequests();
    srv_->Script("POST", "/v1/ingest", c.answer);
    std::vector<TovraEvent> batch = Batch(3);
    batch[2].machine_id = "kept";
    auto r = client_->PushEventsResult(batch);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(r->accepted, c.accepted) << c.name;
    } else {
      EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix)) << c.name << ": " << r.error().Text();
    }
    EXPECT_EQ(batch[0].machine_id, kMachine);
    EXPECT_EQ(batch[2].machine_id, "kept");
    auto reqs = srv_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    auto doc = json::Parse(reqs[0].body);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->Root().Find("events")->size(), 3u);
  }
  srv_->ClearScript();
  srv_->Script("POST", "/v1/ingest", Answer{422, {}, R"({"errors":[{"index":1,"reason":"a"},{"index":1,"reason":"b"}]})"});
  std::vector<TovraEvent> batch = Batch(3);
  auto r = client_->PushEventsResult(batch);
  ASSERT_FALSE(r);
  const auto* perm = As<PermanentRejectionError>(r.error());
  ASSERT_NE(perm, nullptr);
  EXPECT_EQ(perm->reasons, (std::map<std::int64_t, std::string>{{1, "b"}}));
  srv_->ClearScript();
  srv_->Script("POST", "/v1/ingest", Answer{429, {{"Retry-After", "30"}}, ""});
  r = client_->PushEventsResult(batch);
  const auto* rl = As<RateLimitedError>(r.error());
  ASSERT_NE(rl, nullptr);
  EXPECT_TRUE(rl->has_retry_after);
  EXPECT_EQ(rl->retry_after, std::chrono::seconds(30));
}

TEST_F(IngestTest, AnswersWithBothCountsTeachTheHandshake) {
  StartFake();
  std::vector<TovraEvent> batch = Batch(1);
  EXPECT_FALSE(client_->AcceptsLabelKey("severity"));
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, R"({"accepted":1,"accepted_label_keys":["severity"]})"});
  ASSERT_TRUE(client_->PushEventsResult(batch));
  EXPECT_FALSE(client_->AcceptsLabelKey("severity"));  // no rejected count: not learned
  srv_->ClearScript();
  srv_->Script("POST", "/v1/ingest",
               Answer{503, {}, R"({"accepted":0,"rejected":0,"accepted_label_keys":["severity"]})"});
  EXPECT_FALSE(client_->PushEventsResult(batch));
  EXPECT_TRUE(client_->AcceptsLabelKey("severity"));
}

}  // namespace
}  // namespace tovra::cloud
