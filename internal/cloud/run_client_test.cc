// The run-mode client against a scripted stand-in: the answer caps, the
// typed refusals and the format checks that discard an answer whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cloud/client_errors.h"
#include "internal/cloud/run_client.h"
#include "internal/fakecloud/fakecloud.h"

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;
using fakecloud::Answer;

const std::string kToken = std::string(kRunTokenPrefix) + std::string(64, 'a');
const std::string kDigest = "sha256:" + std::string(64, 'b');

struct Rig {
  std::unique_ptr<fakecloud::Server> srv;
  std::unique_ptr<RunClient> client;
  Rig() {
    fakecloud::ServerOptions so;
    so.tls = false;
    srv = std::move(*fakecloud::Server::Start(so));
    client = std::make_unique<RunClient>(srv->Origin());
  }
};

TEST(RunClient, CapacityWaits) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {R"({"retry_after_seconds":7200})", {}, 1h},
      {R"({"retry_after_seconds":-5})", {}, 0s},
      {"{}", {{"Retry-After", "30"}}, 30s},
      {"{}", {}, 0s},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.srv->Script("POST", "/v1/runs/r-1/heartbeat", Answer{429, c.headers, c.body});
    auto got = rig.client->Heartbeat({}, "r-1", kToken, RunHeartbeatRequest{});
    ASSERT_FALSE(got);
    const auto* cap = As<RunCapacityError>(got.error());
    ASSERT_NE(cap, nullptr) << got.error().Text();
    EXPECT_EQ(cap->retry_after, c.want) << c.body;
  }
  Rig rig;
  rig.srv->Script("POST", "/v1/runs/r-1/heartbeat", Answer{503, {}, R"({"retry_after_seconds":90})"});
  EXPECT_EQ(rig.client->Heartbeat({}, "r-1", kToken, {}).error().Text(), "run request at capacity, retry after 1m30s");
}

TEST(RunClient, AuthAndRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool refused_type;
  };
  const std::vector<Case> cases = {
      {401, R"({"reason":"revoked"})", "run auth error 401 (revoked)", false},
      {403, R"({"reason":"ignored"})", "run auth error 403", false},
      {426, R"({"error":"agent_base_too_old","minimum":"2.1"})", "registration refused (426): agent_base_too_old (minimum agent-base 2.1)", true},
      {409, R"({"error":"variant_not_ready"})", "registration refused (409): variant_not_ready", true},
      {409, R"({"error":"agent_base_too_old"})", "run-register returned status 409", false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.srv->Script("POST", "/v1/workloads/w-1/runs", Answer{c.status, {}, c.body});
    auto got = rig.client->Register({}, "w-1", kToken, RunRegisterRequest{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(As<RunRefusedError>(got.error()) != nullptr, c.refused_type) << c.want;
  }
}

TEST(RunClient, MalformedAnswersAreDiscardedWhole) {
  const std::string hex63 = std::string(63, 'c');
  struct Case {
    std::string body;
    std::string want;  // "" accepted
  };
  const std::vector<Case> reg = {
      {R"({"run_token":")" + kToken + R"(","pack":{"digest":""}})", ""},
      {R"({"run_token":")" + std::string(kRunTokenPrefix) + hex63 + R"("})", "run register 201 carried a malformed run_token"},
      {R"({"run_token":")" + std::string(kRunTokenPrefix) + std::string(64, 'A') + R"("})",
       "run register 201 carried a malformed run_token"},
      {R"({"run_token":")" + kToken + R"(","pack":{"digest":"sha256:)" + hex63 + R"("}})",
       "run register 201 carried a malformed pack digest \"sha256:" + hex63 + "\""},
  };
  for (const auto& c : reg) {
    Rig rig;
    rig.srv->Script("POST", "/v1/workloads/w-1/runs", Answer{201, {}, c.body});
    auto got = rig.client->Register({}, "w-1", kToken, RunRegisterRequest{});
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.want);
  }
  const std::vector<Case> beats = {
      {R"({"pack_digest":null})", ""},
      {R"({"pack_digest":")" + kDigest + R"("})", ""},
      {R"({"pack_digest":"sha256:)" + hex63 + R"("})", "run heartbeat 200 carried a malformed pack digest \"sha256:" + hex63 + "\""},
  };
  for (const auto& c : beats) {
    Rig rig;
    rig.srv->Script("POST", "/v1/runs/r-1/heartbeat", Answer{200, {}, c.body});
    auto got = rig.client->Heartbeat({}, "r-1", kToken, RunHeartbeatRequest{});
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.want);
  }
}

TEST(RunClient, PackAndDecisionCaps) {
  Rig rig;
  const std::string path = "/v1/policy-packs/by-digest/" + kDigest;
  rig.srv->Script("GET", path, Answer{200, {{"X-Tovra-Pack-Signature", "sig"}}, std::string(kRunPackCap, 'x')});
  auto pack = rig.client->FetchPackByDigest({}, kDigest, kToken);
  ASSERT_TRUE(pack) << pack.error().Text();
  EXPECT_EQ(pack->body.size(), kRunPackCap);
  EXPECT_EQ(pack->signature.signature, "sig");
  EXPECT_EQ(rig.srv->Requests().back().target, path + "?pack_wire=6");
  EXPECT_EQ(rig.srv->Requests().back().Header("X-Tovra-Pack-Wire"), "6");
  rig.srv->ClearScript();
  rig.srv->Script("GET", path, Answer{200, {}, std::string(kRunPackCap + 1, 'x')});
  EXPECT_EQ(rig.client->FetchPackByDigest({}, kDigest, kToken).error().Text(),
            "pack-by-digest body exceeds 4194304 bytes — refusing");
  EXPECT_EQ(rig.client->FetchPackByDigest({}, "sha256:zz", kToken).error().Text(), "malformed pack digest \"sha256:zz\"");

  const std::string dpath = "/v1/runs/r-1/decisions";
  std::string exact = R"({"decisions":[{"a":1},2],"pad":")";
  exact += std::string(kRunDecisionsCap - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), kRunDecisionsCap);
  rig.srv->Script("GET", dpath, Answer{200, {}, exact});
  auto d = rig.client->PollDecisions({}, "r-1", kToken, 25);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_THAT(*d, ::testing::ElementsAre(R"({"a":1})", "2"));
  rig.srv->ClearScript();
  rig.srv->Script("GET", dpath, Answer{200, {}, "{}"});
  EXPECT_TRUE(rig.client->PollDecisions({}, "r-1", kToken, 25)->empty());
  rig.srv->ClearScript();
  rig.srv->Script("GET", dpath, Answer{200, {}, R"({"decisions":3})"});
  EXPECT_EQ(rig.client->PollDecisions({}, "r-1", kToken, 25).error().Text(),
            "remote decisions: body is not the decisions document");
}

TEST(RunClient, HoldsRedirectsAndReasons) {
  Rig rig;
  rig.srv->Script("POST", "/v1/runs/r-1/holds", Answer{201, {}, R"({"hold_id":"0B7C6D8E-1F2A-4B3C-9D4E-5F6A7B8C9D0E"})"});
  int status = 0;
  auto upper = rig.client->PostHold({}, "r-1", kToken, "{}", &status);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "remote hold: hold_id is not a lowercase uuid");
  EXPECT_EQ(status, 201);
  rig.srv->ClearScript();
  rig.srv->Script("POST", "/v1/runs/r-1/holds", Answer{503, {}, R"({"error":"busy"})"});
  auto busy = rig.client->PostHold({}, "r-1", kToken, "{}", &status);
  ASSERT_FALSE(busy);
  ASSERT_NE(As<HoldRefusedError>(busy.error()), nullptr);
  EXPECT_EQ(As<HoldRefusedError>(busy.error())->status, 503);
  EXPECT_EQ(busy.error().Text(), "remote hold: status 503 (busy)");

  rig.srv->Script("DELETE", "/v1/runs/r-1", Answer{302, {{"Location", rig.srv->Origin() + "/elsewhere"}}, ""});
  auto moved = rig.client->Deregister({}, "r-1", kToken, 0, "done");
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().Text(), ::testing::HasSubstr("refusing to follow a redirect to \"" + rig.srv->Origin() +
                                                         "/elsewhere\": run-lifecycle requests never follow redirects"));

  std::string reason = "line\nwith\x1b escape " + std::string(300, 'r');
  std::string capped = CapRefusedReason(reason + "\xff");
  EXPECT_EQ(capped.find('\n'), std::string::npos);
  EXPECT_EQ(capped.find('\x1b'), std::string::npos);
  EXPECT_EQ(capped.size(), 200u);
  EXPECT_EQ(CapRefusedReason(std::string(199, 'x') + "é").size(), 199u);  // never splits the two-byte é
}

}  // namespace
}  // namespace tovra::cloud
