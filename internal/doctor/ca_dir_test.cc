#include "internal/doctor/ca_dir.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/crypto/ca.h"
#include "internal/crypto/pem.h"
#include "internal/doctor/coexist.h"
#include "internal/testutil/temp_env.h"

namespace tovra::doctor {
namespace {

std::string NewCAPem() {
  auto ca = crypto::GenerateCA({}, std::chrono::system_clock::now());
  EXPECT_TRUE(ca) << ca.error().Text();
  return (*ca)->CertPEM();
}

std::string FP(const std::string& pem) { return DERFingerprint(crypto::DecodePem(pem)->bytes); }

class CADir : public ::testing::Test {
 protected:
  testutil::TempEnv env_;
  std::string root_ = env_.Path("rootdata").string();
  std::string home_ = env_.Path("homes/ann").string();
  std::string root_pem_ = NewCAPem();
  std::string old_pem_ = NewCAPem();
  void Root(const std::string& pem) { testutil::WriteFile(root_ + "/ca/tovra-ca.crt", pem); }
  void Mirror(const std::string& home, const std::string& pem) {
    testutil::WriteFile(home + "/.tovra/ca/tovra-ca.crt", pem);
  }
};

TEST_F(CADir, CertificateFileMustHoldExactlyOneCertificate) {
  const std::string two = env_.Path("two.crt").string();
  testutil::WriteFile(two, root_pem_ + old_pem_);
  auto r = CertFingerprintSHA256(two);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("contains 2 CERTIFICATE blocks"), std::string::npos);
  const std::string with_key = env_.Path("key.crt").string();
  testutil::WriteFile(with_key, crypto::EncodePem("EC PRIVATE KEY", "abc") + root_pem_);
  auto k = CertFingerprintSHA256(with_key);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(*k, FP(root_pem_));
  EXPECT_EQ(k->size(), 64u);
}

TEST_F(CADir, BundleWithTheRootAndAnOlderOneIsGoodAndOnlyTheOlderFails) {
  const std::string bundle = env_.Path("bundle.pem").string();
  testutil::WriteFile(bundle, old_pem_ + root_pem_);
  EXPECT_TRUE(BundleCarriesRoot(bundle, FP(root_pem_)));
  testutil::WriteFile(bundle, old_pem_);
  auto st = BundleCarriesRoot(bundle, FP(root_pem_));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("carries 1 cert(s) with the Tovra CA subject instead (" + FP(old_pem_).substr(0, 16) + ")"),
            std::string::npos)
      << st.error().Text();
}

TEST_F(CADir, MirrorAgreesDivergesAndRootBundleFails) {
  Root(root_pem_);
  Mirror(home_, root_pem_);
  HomeResolution ok = ResolveAgentFacingCADir(home_, root_);
  EXPECT_FALSE(ok.err);
  EXPECT_TRUE(ok.res.mirror_present);
  EXPECT_EQ(ok.res.dir, root_);
  EXPECT_EQ(CAMirrorCheckFromResolution(ok.err, ok.res, root_).value, "agrees");

  Mirror(home_, old_pem_);
  HomeResolution bad = ResolveAgentFacingCADir(home_, root_);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Text(), "CA divergence: " + home_ + "/.tovra/ca/tovra-ca.crt (SHA-256 " +
                                 FP(old_pem_).substr(0, 16) + ") does not match the authoritative " + root_ +
                                 "/ca/tovra-ca.crt (SHA-256 " + FP(root_pem_).substr(0, 16) +
                                 "). Both certs carry the subject 'O=Tovra Security, CN=Tovra Proxy CA', so no client "
                                 "can tell them apart by name. The authoritative one is what the daemon signs with "
                                 "and what the system keychain trusts; the mirror is stale or was minted by a "
                                 "separate root-run command against a different data dir");
  const DoctorCheck row = CAMirrorCheckFromResolution(bad.err, bad.res, root_);
  EXPECT_EQ(row.sev, Severity::kCrit);
  EXPECT_EQ(row.value, "diverged");

  Mirror(home_, root_pem_);
  testutil::WriteFile(root_ + "/ca/tovra-ca-bundle.pem", old_pem_);
  HomeResolution rb = ResolveAgentFacingCADir(home_, root_);
  ASSERT_TRUE(rb.err);
  const auto* d = As<CADivergenceError>(*rb.err);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->root_bundle_problem);
  const DoctorCheck rrow = CAMirrorCheckFromResolution(rb.err, rb.res, root_);
  EXPECT_EQ(rrow.value, "diverged");
  EXPECT_NE(rrow.remedy.find("`sudo rm " + root_ + "/ca/tovra-ca-bundle.pem`"), std::string::npos) << rrow.remedy;

  testutil::WriteFile(root_ + "/ca/tovra-ca.crt", "not a certificate");
  HomeResolution un = ResolveAgentFacingCADir(home_, root_);
  EXPECT_EQ(CAMirrorCheckFromResolution(un.err, un.res, root_).value, "unverifiable");
}

TEST_F(CADir, NoRootCopyAndAnotherUserDiverged) {
  Mirror(home_, root_pem_);
  HomeResolution nr = ResolveAgentFacingCADir(home_, root_);
  EXPECT_FALSE(nr.err);
  EXPECT_TRUE(nr.res.no_root_copy);
  const DoctorCheck row = CAMirrorCheckFromResolution(nr.err, nr.res, root_);
  EXPECT_EQ(row.value, "no root copy");
  EXPECT_NE(row.message.find("no root-owned CA under " + root_ + ", so the user-space copy at " + home_ + "/.tovra"),
            std::string::npos);

  Root(root_pem_);
  const std::string bob = env_.Path("homes/bob").string();
  Mirror(bob, old_pem_);
  HomeResolution agg = AggregateAcrossHomes({home_, bob}, root_);
  EXPECT_FALSE(agg.err);
  EXPECT_NE(agg.res.other_user_divergence.find(bob + "/.tovra/ca/tovra-ca.crt"), std::string::npos);
  EXPECT_EQ(CAMirrorCheckFromResolution(agg.err, agg.res, root_).value, "other user diverged");
}

TEST_F(CADir, CandidateHomesSkipSystemHomesSharedDotFoldersAndFiles) {
  const std::string profiles = env_.Path("profiles").string();
  for (const char* d : {"zed", "amy", "Shared", ".hidden"}) std::filesystem::create_directories(profiles + "/" + d);
  testutil::WriteFile(profiles + "/afile", "x");
  env_.SetEnv("HOME", "/root");
  env_.UnsetEnv("SUDO_USER");
  const auto homes = CandidateHomeDirsFrom(profiles);
  EXPECT_EQ(homes, (std::vector<std::string>{profiles + "/amy", profiles + "/zed"}));
  env_.SetEnv("HOME", profiles + "//amy/");
  EXPECT_EQ(CandidateHomeDirsFrom(profiles), (std::vector<std::string>{profiles + "/amy", profiles + "/zed"}));
}

}  // namespace
}  // namespace tovra::doctor
