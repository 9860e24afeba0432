#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/approval/errors.h"
#include "internal/approval/store.h"
#include "internal/crypto/device_key.h"
#include "internal/dashboard/guidance.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/document.h"

namespace tovra::dashboard {
namespace {

using testing::Call;

class ApprovalsAPI : public testing::ServerFixture {
 protected:
  std::string NewPending() {
    auto r = srv_->ApprovalDB()->Create("agent-1", "agent", "Bash", "{}", "local", 5, "low", 3600);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->ID : "";
  }
  std::string StatusOf(const std::string& id) {
    auto r = srv_->ApprovalDB()->Get(id);
    return r && *r ? (*r)->Status : "";
  }
  // A deny with every header it needs; extra headers and body on top.
  Call Deny(const std::string& id, std::vector<std::pair<std::string, std::string>> extra = {}) {
    Call c{.method = "POST", .target = "/api/approvals/" + id + "/deny"};
    c.headers = {{"Authorization", Bearer()}, {"Origin", "http://localhost:5173"}, {"X-Tovra-CSRF", srv_->CSRFToken()}};
    for (auto& h : extra) {
      bool replaced = false;
      for (auto& have : c.headers) {
        if (have.first == h.first) {
          have.second = h.second;
          replaced = true;
        }
      }
      if (!replaced) c.headers.push_back(h);
    }
    return c;
  }
};

TEST_F(ApprovalsAPI, ListWithNothingPendingHasNullBesideTheToken) {
  const RecordedResponse r = Do({.target = "/api/approvals", .headers = {{"Authorization", Bearer()}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, "{\"csrf_token\":\"" + srv_->CSRFToken() + "\",\"pending\":null}\n");
  EXPECT_EQ(Do({.method = "POST", .target = "/api/approvals", .headers = {{"Authorization", Bearer()}}}).body,
            "{\"error\":\"use GET\"}\n");
}

TEST_F(ApprovalsAPI, ListCarriesTheRecordFieldNames) {
  const std::string id = NewPending();
  const RecordedResponse r = Do({.target = "/api/approvals", .headers = {{"Authorization", Bearer()}}});
  ASSERT_EQ(r.status, 200);
  auto doc = json::Parse(r.body);
  ASSERT_TRUE(doc);
  auto pending = doc->Root().FindExact("pending");
  ASSERT_TRUE(pending && pending->IsArray() && pending->size() == 1);
  const json::Value row = pending->Elements()[0];
  EXPECT_EQ(row.FindExact("ID")->String(), id);
  EXPECT_EQ(row.FindExact("RiskScore")->NumberText(), "5");
  EXPECT_TRUE(row.FindExact("DecisionBy")->IsNull());
  EXPECT_EQ(row.FindExact("Status")->String(), "pending");
}

TEST_F(ApprovalsAPI, PathMethodAndActionRefusals) {
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/approvals/abc", 400, "expected /api/approvals/{id}/{action}"},
      {"POST", "/api/approvals//deny", 400, "expected /api/approvals/{id}/{action}"},
      {"POST", "/api/approvals/abc/deny/x", 400, "action must be approve or deny"},
      {"POST", "/api/approvals/abc/Deny", 400, "action must be approve or deny"},
      {"GET", "/api/approvals/abc/deny", 405, "use POST"},
      {"POST", "/api/approvals/abc/approve", 403, "approve requires the Tovra helper (user-presence proof)"},
  };
  for (const Case& c : cases) {
    Call call = Deny("x");
    call.method = c.method;
    call.target = c.target;
    const RecordedResponse r = Do(call);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.target;
  }
}

TEST_F(ApprovalsAPI, ApproveIsRefusedAndTheRequestStaysPending) {
  const std::string id = NewPending();
  Call c = Deny(id);
  c.target = "/api/approvals/" + id + "/approve";
  EXPECT_EQ(Do(c).status, 403);
  EXPECT_EQ(StatusOf(id), "pending");
}

TEST_F(ApprovalsAPI, OriginAndCSRFAreRequired) {
  const std::string id = NewPending();
  struct Case {
    std::string name;
    Call call;
    std::string error;
  };
  Call no_origin = Deny(id);
  no_origin.headers.erase(no_origin.headers.begin() + 1);
  const std::string origin_err = "deny requires a same-origin (localhost) Origin header";
  const std::string csrf_err = "deny requires the X-Tovra-CSRF token from GET /api/approvals";
  const Case cases[] = {
      {"no origin", no_origin, origin_err},
      {"origin of another host", Deny(id, {{"Origin", "http://127.0.0.2:5173"}}), "cross-origin request refused"},
      {"csrf of a previous run", Deny(id, {{"X-Tovra-CSRF", std::string(64, 'a')}}), csrf_err},
      {"csrf empty", Deny(id, {{"X-Tovra-CSRF", ""}}), csrf_err},
  };
  for (const Case& c : cases) {
    const RecordedResponse r = Do(c.call);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  EXPECT_EQ(StatusOf(id), "pending");
}

TEST(GuidanceInRequest, BodiesAndQueries) {
  struct Case {
    std::string query;
    std::string body;
    std::string want;
  };
  const std::string refused(kGuidanceRefused);
  const Case cases[] = {
      {"", "", ""},
      {"", "  \n", ""},
      {"", R"({"reason":"too risky"})", ""},
      {"", R"({"Guidance_Text":"do x"})", refused},
      {"", R"({"a":[{"b":[{"guidance":1}]}]})", refused},
      {"", R"({"a":{"b":{"myGUIDANCEkey":null}}})", refused},
      {"userGuidance=hi", "", refused},
      {"a=1&Guidance=x", "", refused},
      {"", "[]", std::string(kDenyBodyNotObject)},
      {"", "null", std::string(kDenyBodyNotObject)},
      {"", "\"text\"", std::string(kDenyBodyNotObject)},
      {"", "{bad", std::string(kDenyBodyNotObject)},
      {"", std::string(kDenyBodyCap + 1, ' '), std::string(kDenyBodyUnreadable)},
      {"", std::string(kDenyBodyCap, ' '), ""},
  };
  for (const Case& c : cases) {
    Request req;
    req.query = c.query;
    req.read_body = [body = c.body](std::size_t cap) -> Result<std::string> {
      if (body.size() > cap) return Fail(Error(kErrBodyTooLarge));
      return body;
    };
    EXPECT_EQ(GuidanceInRequest(req), c.want) << c.query << " " << c.body.substr(0, 40);
  }
}

TEST_F(ApprovalsAPI, AGuidanceBodyIsRefusedBeforeAnyDeny) {
  const std::string id = NewPending();
  bool called = false;
  srv_->SetApprovalDenyHook([&called](std::string_view) -> Status {
    called = true;
    return {};
  });
  Call c = Deny(id);
  c.has_body = true;
  c.body = R"({"notes":[{"Guidance":"try again"}]})";
  const RecordedResponse r = Do(c);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"" + std::string(kGuidanceRefused) + "\"}\n");
  EXPECT_FALSE(called);
}

TEST_F(ApprovalsAPI, TheDenyHookOutcomeChoosesTheStatus) {
  struct Case {
    Status hook;
    int status;
  };
  const Case cases[] = {
      {Status{}, 200},
      {Fail(Error(approval::kErrUnknownRequest)), 404},
      {Fail(Error(approval::kErrRequestNotPending)), 409},
      {Fail(Error(approval::kErrRequestExpired)), 409},
      {Fail(Wrap(Error(approval::kErrDecisionInProgress), "broker")), 409},
      {Fail(Error("disk on fire")), 500},
  };
  for (const Case& c : cases) {
    std::string seen;
    srv_->SetApprovalDenyHook([&seen, hook = c.hook](std::string_view id) {
      seen = std::string(id);
      return hook;
    });
    const RecordedResponse r = Do(Deny("held-1", {{"X-Other", "1"}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(seen, "held-1");
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"decision\":\"deny\",\"method\":\"http_unauthenticated\",\"status\":\"ok\"}\n");
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.hook.error().Text() + "\"}\n");
    }
  }
}

TEST_F(ApprovalsAPI, WithoutADeviceKeyTheStorePathRefusesAndMintsNone) {
  const std::string id = NewPending();
  srv_->SetApprovalDenyHook([](std::string_view) -> Status { return Fail(Error(kErrDenyNotBrokerOwned)); });
  env_.SetEnv("TOVRA_PASSPHRASE", "a passphrase long enough for the key store");
  const RecordedResponse r = Do(Deny(id));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("\"error\":\"signing key not available: "), std::string::npos) << r.body;
  EXPECT_FALSE(std::filesystem::exists(crypto::PrivateKeyPath(data_.string())));
  EXPECT_EQ(StatusOf(id), "pending");
}

TEST_F(ApprovalsAPI, TheStorePathSignsAndDeniesAPendingRowOnce) {
  const std::string pass = "a passphrase long enough for the key store";
  env_.SetEnv("TOVRA_PASSPHRASE", pass);
  ASSERT_TRUE(crypto::EnsureKeyPair(data_.string(), pass));
  const std::string id = NewPending();
  const RecordedResponse r = Do(Deny(id));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(StatusOf(id), "denied");
  auto row = srv_->ApprovalDB()->Get(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->DecisionBy.value_or(""), "dashboard");
  EXPECT_EQ((*row)->DecisionSig.value_or("").size(), 128u);
  // Neither the broker nor the store holds it pending any more.
  const RecordedResponse again = Do(Deny(id));
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("is not pending"), std::string::npos) << again.body;
  EXPECT_EQ(Do(Deny("no-such-id")).status, 400);
}

TEST_F(ApprovalsAPI, CountersJoinTheStatusWithoutOverwritingIt) {
  srv_->SetApprovalCounters([] {
    return std::optional<std::map<std::string, std::int64_t>>(
        std::map<std::string, std::int64_t>{{"approvals_pending", 99}, {"approvals_held", 3}, {"other_key", 1}});
  });
  RecordedResponse r = Do({.target = "/api/status", .headers = {{"Authorization", Bearer()}}});
  ASSERT_EQ(r.status, 200);
  auto doc = json::Parse(r.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().FindExact("approvals_pending")->NumberText(), "0");
  EXPECT_EQ(doc->Root().FindExact("approvals_held")->NumberText(), "3");
  EXPECT_FALSE(doc->Root().FindExact("other_key"));
  EXPECT_EQ(doc->Root().FindExact("approvals_counters_status")->String(), "ok");

  srv_->SetApprovalCounters([]() -> std::optional<std::map<std::string, std::int64_t>> {
    throw std::runtime_error("counter bug");
  });
  r = Do({.target = "/api/status", .headers = {{"Authorization", Bearer()}}});
  ASSERT_EQ(r.status, 200);
  doc = json::Parse(r.body);
  EXPECT_EQ(doc->Root().FindExact("approvals_counters_status")->String(), "unavailable");

  srv_->SetApprovalCounters(nullptr);
  r = Do({.target = "/api/status", .headers = {{"Authorization", Bearer()}}});
  doc = json::Parse(r.body);
  EXPECT_FALSE(doc->Root().FindExact("approvals_counters_status"));
}

}  // namespace
}  // namespace tovra::dashboard
