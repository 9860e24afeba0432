#include "internal/forwardproxy/ca_check.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/forwardproxy/domains.h"
#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::forwardproxy {
namespace {

using ::testing::HasSubstr;

class CACheck : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::SetLevel("debug");
    log::SetWriter(capture_);
    auto ca = crypto::GenerateCA({}, std::chrono::system_clock::now());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    ASSERT_TRUE(RunCASelfCheck(ca_, ca_->CertPEM()));
  }
  void TearDown() override {
    (void)RunCASelfCheck(ca_, ca_->CertPEM());
    log::ResetForTesting();
  }
  int Count(std::string_view needle) {
    int n = 0;
    for (const auto& w : capture_->Writes()) n += w.find(needle) != std::string::npos;
    return n;
  }
  std::shared_ptr<log::CaptureWriter> capture_ = std::make_shared<log::CaptureWriter>();
  crypto::CARef ca_;
  testutil::TempEnv env_;
};

TEST_F(CACheck, TheLatchCountsItsFailuresAndAPassClearsIt) {
  // A pool holding only an unrelated certificate.
  auto other = crypto::GenerateCA({}, std::chrono::system_clock::now());
  ASSERT_TRUE(other);
  Status first = RunCASelfCheck(ca_, (*other)->CertPEM());
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsCAUntrustedError(first.error()));
  EXPECT_EQ(first.error().Text(), "verify leaf against the host trust store: x509: certificate signed by unknown authority");
  EXPECT_TRUE(MITMDisabledByBrokenCA());
  EXPECT_EQ(CASelfCheckError(), first.error().Text());
  EXPECT_EQ(Count("CA SELF-CHECK FAILED: verify leaf"), 1);
  EXPECT_EQ(Count("TLS INTERCEPTION IS OFF for every domain"), 1);
  for (int i = 2; i <= 13; ++i) (void)RunCASelfCheck(ca_, (*other)->CertPEM());
  EXPECT_EQ(CASelfCheckRechecksForTest(), 12u);
  EXPECT_EQ(Count("CA self-check still failing (re-check 11)"), 1);
  EXPECT_EQ(Count("CA SELF-CHECK STILL FAILING after 12 re-checks"), 1);
  ASSERT_TRUE(RunCASelfCheck(ca_, ca_->CertPEM()));
  EXPECT_FALSE(MITMDisabledByBrokenCA());
  EXPECT_EQ(CASelfCheckError(), "");
  (void)RunCASelfCheck(ca_, (*other)->CertPEM());
  EXPECT_EQ(Count("CA SELF-CHECK FAILED: verify leaf"), 2);
  EXPECT_EQ(CASelfCheckRechecksForTest(), 0u);
  Status none = RunCASelfCheck(nullptr);
  EXPECT_EQ(none.error().Text(), "no CA loaded");
  EXPECT_FALSE(IsCAUntrustedError(none.error()));
}

TEST_F(CACheck, TheFileOnDiskMustBeTheLoadedCA) {
  auto other = crypto::GenerateCA({}, std::chrono::system_clock::now());
  ASSERT_TRUE(other);
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string p = env_.Path(name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  struct Case {
    std::string name, text, want;  // want empty: the same CA
  };
  const std::vector<Case> cases = {
      {"same, other text around", "comment\n" + ca_->CertPEM() + "\ntrailer\n", ""},
      {"another CA", (*other)->CertPEM(), "is not the CA this daemon loaded"},
      {"a key first", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n" + ca_->CertPEM(),
       "first PEM block is \"EC PRIVATE KEY\", want CERTIFICATE"},
      {"no PEM", "hello", ": no PEM block"},
      {"over 1 MiB", std::string(1048577, 'a'), "read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("ca-" + std::to_string(&c - cases.data()) + ".crt", c.text);
    Status st = CACertOnDiskIsTheLoadedCA(ca_, path);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
    }
  }
  EXPECT_EQ(CACertOnDiskIsTheLoadedCA(nullptr, "x").error().Text(), "no CA loaded");
}

}  // namespace
}  // namespace tovra::forwardproxy
