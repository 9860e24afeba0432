#include "internal/cloud/pin.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cloud/pin_roots.h"
#include "internal/cloud/redirect.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

PinEnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(DecidePin, Table) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    PinMode mode;
    std::string text_part;  // a part of the refusal reason (or the bundle path)
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8443/api", {}, PinMode::kLoopback, ""},
      {"http://[::1]:80", {}, PinMode::kLoopback, ""},
      {"ftp://127.0.0.1/", {}, PinMode::kLoopback, ""},  // loopback is decided before the scheme
      {"http://[::ffff:127.0.0.9]/", {}, PinMode::kLoopback, ""},
      {"http://localhost:8080", {}, PinMode::kRefuse, "uses the NAME \"localhost\""},
      {"http://api.tovra.io", {}, PinMode::kRefuse, "is plaintext http to non-loopback host \"api.tovra.io\""},
      {"https://api.tovra.io", {}, PinMode::kBundledRoots, ""},
      {"https://API.Tovra.IO./v1", {}, PinMode::kBundledRoots, ""},
      {"https://tovra.io", {}, PinMode::kBundledRoots, ""},
      {"https://evil-tovra.io", {}, PinMode::kRefuse, "custom API endpoint \"evil-tovra.io\" is not a tovra.io host"},
      {"https://api.tovr\xC4\xB0.io", {}, PinMode::kRefuse, "contains the non-ASCII character '\xC4\xB0'"},
      {"https://api.tovra.io", {{"TOVRA_DISABLE_TLS_PIN", "0"}}, PinMode::kOperatorDisabled, ""},
      {"https://cp.example.com", {{"TOVRA_DISABLE_TLS_PIN", "1"}}, PinMode::kOperatorDisabled, ""},
      {"https://api.tovra.io", {{"TOVRA_API_CA_FILE", "/etc/ca.pem"}}, PinMode::kRefuse,
       "TOVRA_API_CA_FILE is set but TOVRA_API_CA_HOST is not"},
      {"https://api.tovra.io", {{"TOVRA_API_CA_FILE", "/etc/ca.pem"}, {"TOVRA_API_CA_HOST", "  API.tovra.io. "}},
       PinMode::kOperatorCA, "/etc/ca.pem"},
      {"https://cp.example.com", {{"TOVRA_API_CA_FILE", "/etc/ca.pem"}, {"TOVRA_API_CA_HOST", "other.example.com"}},
       PinMode::kRefuse, "TOVRA_API_CA_HOST=\"other.example.com\" does not match the API host \"cp.example.com\""},
      {"https://cp.example.com", {{"TOVRA_API_CA_FILE", "/x"}, {"TOVRA_API_CA_HOST", "\xC4\xB0x"}}, PinMode::kRefuse,
       "contains a non-ASCII character"},
      {"gopher://api.tovra.io", {}, PinMode::kRefuse, "has unsupported scheme \"gopher\""},
      {"https://", {}, PinMode::kRefuse, "has no host"},
      {"https://api.tovra.io:abc/", {}, PinMode::kRefuse, "does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    PinDecision d = DecidePin(c.url, Env(c.env));
    EXPECT_EQ(d.mode, c.mode) << d.text;
    if (c.text_part.empty()) {
      EXPECT_EQ(d.text, "");
    } else {
      EXPECT_NE(d.text.find(c.text_part), std::string::npos) << d.text;
    }
  }
  EXPECT_EQ(CheckAPIURL("http://localhost", Env({})).error().Text(), DecidePin("http://localhost", Env({})).text);
  EXPECT_TRUE(CheckAPIURL("https://api.tovra.io", Env({})).has_value());
}

TEST(DecidePin, OperatorCAEndsRefusedWithTheAncestryReason) {
  testutil::TempEnv env;
  httpclient::Options opts;
  auto r = ApplyPinningReport(opts, "https://cp.example.com",
                              Env({{"TOVRA_API_CA_FILE", env.Path("ca.pem").string()},
                                   {"TOVRA_API_CA_HOST", "cp.example.com"}}));
  EXPECT_EQ(r.mode, PinMode::kOperatorCA);
  EXPECT_EQ(r.report.mode, "refused");
  EXPECT_TRUE(r.report.ca_spki_sha256.empty());
  auto* refusing = dynamic_cast<RefusingSender*>(r.sender.get());
  ASSERT_NE(refusing, nullptr);
  EXPECT_NE(refusing->reason().find("ownership could not be determined on this platform"), std::string::npos)
      << refusing->reason();
  EXPECT_EQ(ReadRootOwnedFile("relative/ca.pem").error().Text(),
            "must be an absolute path; a relative trust-anchor path resolves against whatever working directory the "
            "daemon happens to have");
}

TEST(DecidePin, ReportAndRefusingSender) {
  auto r = ApplyPinningReport({}, "http://cp.example.com", Env({{"TOVRA_API_URL", "x"}}));
  EXPECT_EQ(r.report.mode, "refused");
  EXPECT_TRUE(r.report.api_url_override);
  outbound::Request req;
  auto resp = r.sender->Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("tovra: refusing to contact the cloud API: API URL "));
  EXPECT_EQ(ApplyPinningReport({}, "https://api.tovra.io", Env({})).report.mode, "bundled");
  EXPECT_EQ(ApplyPinningReport({}, "https://127.0.0.1", Env({})).report.mode, "loopback");
}

TEST(DecidePin, CorruptedEmbeddedRootRefusesAndNamesIt) {
  PinTable t = CurrentPinTable();
  ASSERT_EQ(t.roots.size(), 3u);
  t.roots[1].pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  SetPinTableForTesting(t);
  auto r = ApplyPinningReport({}, "https://api.tovra.io", Env({}));
  SetPinTableForTesting(std::nullopt);
  EXPECT_EQ(r.report.mode, "refused");
  auto* refusing = dynamic_cast<RefusingSender*>(r.sender.get());
  ASSERT_NE(refusing, nullptr);
  EXPECT_EQ(refusing->reason(),
            "1 of 3 pinned roots compiled into this binary did not parse (" + t.roots[1].name +
                ") — refusing to fall back to system roots with an incomplete anchor set");
}

TEST(CASPKIDigests, DuplicatesHeadersAndOtherBlocks) {
  auto chain = fakecloud::MakeCertChain({"a.example"}, {});
  ASSERT_TRUE(chain);
  auto other = fakecloud::MakeCertChain({"b.example"}, {});
  ASSERT_TRUE(other);
  const auto one = CASPKIDigests(chain->ca_pem);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 64u);
  EXPECT_EQ(one[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(CASPKIDigests(chain->ca_pem + chain->ca_pem + chain->leaf_key_pem), one);
  auto two = CASPKIDigests(other->ca_pem + chain->ca_pem);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LT(two[0], two[1]);
  // A block with PEM headers is not a plain certificate.
  std::string with_header = chain->ca_pem;
  with_header.insert(with_header.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  EXPECT_TRUE(CASPKIDigests(with_header).empty());
  EXPECT_TRUE(CASPKIDigests("junk").empty());
}

outbound::Request Req(const std::string& url, bool bearer = true) {
  outbound::Request r;
  r.method = "GET";
  r.url = *outbound::ParseURL(url);
  if (bearer) (void)r.header.Set("Authorization", "Bearer t");
  return r;
}

TEST(RefuseCredentialDowngrade, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    bool bearer;
    std::string next;
    std::string error;  // empty: passes
  };
  std::vector<std::string> nine(9, "https://api.tovra.io/v1/x");
  std::vector<std::string> ten(10, "https://api.tovra.io/v1/x");
  const std::vector<Case> cases = {
      {"ninth redirect passes", nine, true, "https://api.tovra.io/v1/y", ""},
      {"tenth redirect refused", ten, true, "https://api.tovra.io/v1/y", "stopped after 10 redirects"},
      {"empty chain", {}, true, "https://api.tovra.io/", "refusing a redirect to \"https://api.tovra.io/\" with no recorded origin"},
      {"same registrable domain", {"https://api.tovra.io/a"}, true, "https://ingest.tovra.io/b", ""},
      {"same host other port", {"https://api.tovra.io/a"}, true, "https://api.tovra.io:8443/b", ""},
      {"other registrable domain", {"https://api.tovra.io/a"}, true, "https://api.evil.example/b",
       "refusing to follow a redirect from \"api.tovra.io\" to \"https://api.evil.example/b\": it leaves the "
       "registrable domain the pin decision was made for."},
      {"no bearer, any https host", {"https://api.tovra.io/a"}, false, "https://elsewhere.example/b", ""},
      {"https to http loopback", {"https://api.tovra.io/a"}, true, "http://127.0.0.1/b",
       "refusing to follow a redirect from https to \"http://127.0.0.1/b\": the Tovra token would leave the "
       "encrypted channel"},
      {"plaintext to loopback", {"http://127.0.0.1/a"}, true, "http://127.0.0.2/b", ""},
      {"plaintext to localhost", {"http://127.0.0.1/a"}, true, "http://localhost/b",
       "refusing to follow a redirect to \"http://localhost/b\": it would send the Tovra token over plaintext "
       "http off-box in clear text"},
      {"plaintext to https, same host", {"http://127.0.0.1/a"}, true, "https://127.0.0.1:9443/b", ""},
      {"plaintext to https, other host", {"http://127.0.0.1/a"}, true, "https://api.tovra.io/b",
       "it leaves the registrable domain"},
      {"bare public suffix", {"https://co.uk/a"}, true, "https://x.co.uk/b", "neither is a comparable registrable domain"},
      {"password redacted", {"https://api.tovra.io/a"}, true, "https://u:secret@api.evil.example/",
       "\"https://u:xxxxx@api.evil.example/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<outbound::Request> via;
    for (const auto& u : c.chain) via.push_back(Req(u, c.bearer));
    Status st = RefuseCredentialDowngrade(Req(c.next), via);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
  }
  EXPECT_EQ(RefuseAllRedirects(Req("https://a.example/"), {}).error().Text(),
            "refusing to follow a redirect to \"https://a.example/\": run-lifecycle requests never follow redirects");
}

}  // namespace
}  // namespace tovra::cloud
