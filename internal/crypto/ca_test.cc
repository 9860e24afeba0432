#include "internal/crypto/ca.h"

#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/grant.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/name_constraints.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/seed.h"
#include "internal/crypto/trust_bundle.h"
#include "internal/crypto/warnings.h"
#include "internal/paths/paths.h"
#include "internal/platformops/store_files.h"
#include "internal/platformops/trust_store.h"
#include "internal/testutil/temp_env.h"

namespace tovra::crypto {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

system_clock::time_point At(int64_t unix_seconds) { return system_clock::time_point(seconds(unix_seconds)); }

int RunShell(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct FileFacts {
  std::string bytes;
  int64_t mtime_ns = 0;
  bool operator==(const FileFacts&) const = default;
};

// Every regular file below dir with its content and modification time.
std::map<std::string, FileFacts> Snapshot(const std::string& dir) {
  std::map<std::string, FileFacts> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {testutil::ReadFile(e.path()),
                              int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

uint32_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class CATest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    data_ = env_.Path("data").string();
    previous_sink_ = SetWarningSink([this](std::string_view text) { warnings_.append(text); });
    ResetGrantedDNSDomainsForTest();
    // The stand-in machine root store holds one unrelated root.
    const std::string root = env_.Path("machine-root.pem").string();
    ASSERT_EQ(RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Machine Root' "
                  "-days 30 -keyout " +
                  env_.Path("machine-root.key").string() + " -out " + root),
              0);
    ASSERT_TRUE(platformops::RootStore(platformops::StoreLayout::Default().RootStoreDir()).Add(root));
  }
  void TearDown() override {
    SetWarningSink(std::move(previous_sink_));
    ResetGrantedDNSDomainsForTest();
    paths::ResetCacheForTest();
  }

  CARef MustEnsure(clock::Clock& clock) {
    auto ca = EnsureCA(data_, clock);
    EXPECT_TRUE(ca) << ca.error().Text();
    return ca ? *ca : nullptr;
  }

  testutil::TempEnv env_;
  std::string data_;
  std::string warnings_;
  WarningSink previous_sink_;
  clock::Fake clock_{system_clock::now()};
};

TEST_F(CATest, EmptyDataFolderCreatesCAAndBundleAndSecondLoadChangesNothing) {
  CARef first = MustEnsure(clock_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(MachineSeedPath(data_)));
  EXPECT_EQ(Mode(CACertPath(data_)), 0644u);
  EXPECT_EQ(Mode(CAKeyPath(data_)), 0600u);
  EXPECT_EQ(Mode(CADir(data_)), 0711u);
  EXPECT_EQ(testutil::ReadFile(CACertPath(data_)), first->CertPEM());

  auto key_pem = MarshalECPrivateKeyPEM(first->Key());
  ASSERT_TRUE(key_pem);
  EXPECT_EQ(fs::file_size(CAKeyPath(data_)), key_pem->size() + 28);

  // The profile of a new CA.
  X509* cert = first->Cert();
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_THAT(first->PermittedDNSDomains(), ElementsAreArray(BaseDNSDomains()));
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_get_pathlen(cert), 1);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(CertNotBefore(cert), std::chrono::floor<seconds>(clock_.Now().wall) - hours(1));
  EXPECT_EQ(CertNotAfter(cert), std::chrono::floor<seconds>(clock_.Now().wall) + hours(730 * 24));
  int crit = 0;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr));
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(crit, 1);
  ASSERT_EQ(sk_GENERAL_SUBTREE_num(nc->excludedSubtrees), 2);
  std::vector<std::string> excluded;
  for (int i = 0; i < 2; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i)->base;
    ASSERT_EQ(gn->type, GEN_IPADD);
    excluded.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.iPAddress)),
                          ASN1_STRING_length(gn->d.iPAddress));
  }
  EXPECT_EQ(excluded[0], std::string(8, '\0'));   // 0.0.0.0/0
  EXPECT_EQ(excluded[1], std::string(32, '\0'));  // ::/0
  NAME_CONSTRAINTS_free(nc);

  // The bundle: the machine root, then the CA.
  const std::string bundle = testutil::ReadFile(BundlePath(data_));
  CollectedCerts in_bundle = CollectPEMCerts(bundle);
  ASSERT_EQ(in_bundle.roots.size(), 2u);
  EXPECT_EQ(in_bundle.roots[0].subject, "CN=Machine Root");
  EXPECT_EQ(in_bundle.roots[1].pem_block, first->CertPEM());
  EXPECT_EQ(Mode(BundlePath(data_)), 0644u);
  EXPECT_THAT(warnings_, HasSubstr("tovra: CA bundle=2 certs (system=1 from windows:LocalMachine/ROOT, "
                                   "admin_trusted=0 added=0 dup=0 untrusted_skipped=0 denied=0 "
                                   "carried_unparseable_by_openssl=0, tovra_ca=true)\n"));
  EXPECT_THAT(warnings_, Not(HasSubstr("WARNING")));

  const auto before = Snapshot(data_);
  clock_.Advance(hours(5));
  CARef second = MustEnsure(clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->CertPEM(), first->CertPEM());
  EXPECT_EQ(EVP_PKEY_eq(second->Key(), first->Key()), 1);
  EXPECT_EQ(Snapshot(data_), before);
}

TEST_F(CATest, DeletedCertificateWithKeyPresentMakesANewCA) {
  CARef first = MustEnsure(clock_);
  ASSERT_TRUE(first);
  const std::string old_key = testutil::ReadFile(CAKeyPath(data_));
  fs::remove(CACertPath(data_));
  CARef second = MustEnsure(clock_);
  ASSERT_TRUE(second);
  EXPECT_NE(second->CertPEM(), first->CertPEM());
  EXPECT_NE(EVP_PKEY_eq(second->Key(), first->Key()), 1);
  EXPECT_NE(testutil::ReadFile(CAKeyPath(data_)), old_key);
  EXPECT_EQ(testutil::ReadFile(CACertPath(data_)), second->CertPEM());
}

TEST_F(CATest, CertificateWithoutKeyFileMakesANewCA) {
  CARef first = MustEnsure(clock_);
  ASSERT_TRUE(first);
  fs::remove(CAKeyPath(data_));
  CARef second = MustEnsure(clock_);
  ASSERT_TRUE(second);
  EXPECT_NE(second->CertPEM(), first->CertPEM());
  EXPECT_TRUE(fs::exists(CAKeyPath(data_)));
}

// A file that is there but cannot be used is an error, never a reason to
// replace the key that every issued leaf chains to.
TEST_F(CATest, DamagedOrUnreadableFilesAreErrorsAndNothingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(const std::string& data)> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cert is garbage", [](const std::string& d) { testutil::WriteFile(CACertPath(d), "not a certificate\n"); },
       "failed to decode CA cert PEM"},
      {"cert PEM with a bad body",
       [](const std::string& d) { testutil::WriteFile(CACertPath(d), EncodePem("CERTIFICATE", std::string("\x30\x03\x01\x01\x00", 5))); },
       "parse CA cert: "},
      {"cert is a symlink",
       [](const std::string& d) {
         fs::rename(CACertPath(d), d + "/elsewhere.crt");
         fs::create_symlink(d + "/elsewhere.crt", CACertPath(d));
       },
       "read ca cert: safeopen: leaf is a symlink"},
      {"cert is a directory",
       [](const std::string& d) {
         fs::remove(CACertPath(d));
         fs::create_directory(CACertPath(d));
       },
       "read ca cert: safeopen: not a regular file"},
      {"cert is over the cap",
       [](const std::string& d) { testutil::WriteFile(CACertPath(d), std::string(kCAFileReadCap + 1, 'x')); },
       "read ca cert: safeopen: file exceeds size cap"},
      {"sealed key is a symlink",
       [](const std::string& d) {
         fs::rename(CAKeyPath(d), d + "/elsewhere.key");
         fs::create_symlink(d + "/elsewhere.key", CAKeyPath(d));
       },
       "decrypt ca key: safeopen: leaf is a symlink"},
      {"sealed key is altered",
       [](const std::string& d) {
         std::string k = testutil::ReadFile(CAKeyPath(d));
         k[20] ^= 1;
         testutil::WriteFile(CAKeyPath(d), k);
       },
       "decrypt ca key: decrypt failed: "},
      {"sealed key is too short",
       [](const std::string& d) { testutil::WriteFile(CAKeyPath(d), std::string(11, 'k')); },
       "decrypt ca key: encrypted CA key file is too short"},
      {"key of another seed",
       [](const std::string& d) {
         testutil::WriteFile(MachineSeedPath(d), std::string(32, 's'));
       },
       "decrypt ca key: decrypt failed: "},
      {"cert of another CA",
       [](const std::string& d) {
         auto other = GenerateCA({}, system_clock::now());
         testutil::WriteFile(CACertPath(d), (*other)->CertPEM());
       },
       "CA cert/key mismatch: public keys do not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    paths::ResetCacheForTest();
    const std::string data = env.Path("data").string();
    ASSERT_TRUE(EnsureCA(data, clock_));
    c.damage(data);
    const auto before = Snapshot(data);
    auto ca = EnsureCA(data, clock_);
    ASSERT_FALSE(ca);
    EXPECT_THAT(ca.error().Text(), HasSubstr(c.want));
    EXPECT_EQ(Snapshot(data), before);
  }
}

TEST_F(CATest, PermissionDeniedCertificateIsAnErrorNotARecreation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to an unprivileged uid";
  ASSERT_TRUE(MustEnsure(clock_));
  constexpr uid_t kNobody = 65534;
  for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(env_.root().c_str(), kNobody, kNobody), 0);
  // The certificate stays root's and unreadable to the child.
  ASSERT_EQ(::chown(CACertPath(data_).c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(CACertPath(data_).c_str(), 0600), 0);
  const auto before = Snapshot(data_);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    auto ca = EnsureCA(data_, clock_);
    if (ca) ::_exit(1);
    ::_exit(ca.error().Text().find("read ca cert: ") == 0 && IsPermission(ca.error()) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Snapshot(data_), before);
}

// The key is written before the certificate: a creation that fails on the key
// leaves no certificate behind that a later load would pair with a wrong key.
TEST_F(CATest, KeyIsWrittenBeforeTheCertificate) {
  fs::create_directories(CAKeyPath(data_));  // the key cannot be written over a folder
  auto ca = EnsureCA(data_, clock_);
  ASSERT_FALSE(ca);
  EXPECT_THAT(ca.error().Text(), HasSubstr("write encrypted ca key: "));
  EXPECT_FALSE(fs::exists(CACertPath(data_)));
  // No temporary file is left in the folder either.
  for (const auto& e : fs::directory_iterator(CADir(data_))) EXPECT_EQ(e.path().string(), CAKeyPath(data_));
}

TEST_F(CATest, LegacyPlaintextKeyIsMigrated) {
  CARef first = MustEnsure(clock_);
  ASSERT_TRUE(first);
  auto key_pem = MarshalECPrivateKeyPEM(first->Key());
  ASSERT_TRUE(key_pem);
  fs::remove(CAKeyPath(data_));
  testutil::WriteFile(LegacyCAKeyPath(data_), std::string(key_pem->view()));
  warnings_.clear();
  CARef second = MustEnsure(clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->CertPEM(), first->CertPEM());
  EXPECT_EQ(EVP_PKEY_eq(second->Key(), first->Key()), 1);
  EXPECT_FALSE(fs::exists(LegacyCAKeyPath(data_)));
  EXPECT_EQ(Mode(CAKeyPath(data_)), 0600u);
  EXPECT_THAT(warnings_, HasSubstr("WARNING: migrating unencrypted CA key to encrypted format\n"));

  fs::remove(CAKeyPath(data_));
  testutil::WriteFile(LegacyCAKeyPath(data_), "  garbage");
  auto bad = EnsureCA(data_, clock_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "legacy CA key file is not valid PEM");
}

TEST_F(CATest, ModesAreCheckedOnLoad) {
  ASSERT_TRUE(MustEnsure(clock_));
  ASSERT_EQ(::chmod(CADir(data_).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(CAKeyPath(data_).c_str(), 0644), 0);
  ASSERT_TRUE(MustEnsure(clock_));
  EXPECT_EQ(Mode(CADir(data_)), 0711u);
  // The data folder's protected list reaches the key again before it is checked.
  EXPECT_EQ(Mode(CAKeyPath(data_)), 0600u);
}

TEST_F(CATest, ValidityMessagesOnLoad) {
  const auto created = std::chrono::floor<seconds>(clock_.Now().wall);
  ASSERT_TRUE(MustEnsure(clock_));
  const auto not_after = created + hours(730 * 24);

  clock::Fake near(not_after - hours(59 * 24 + 23));
  warnings_.clear();
  CARef ca = MustEnsure(near);
  ASSERT_TRUE(ca);
  EXPECT_THAT(warnings_, HasSubstr("WARNING: CA at " + CACertPath(data_) + " expires on "));
  EXPECT_THAT(warnings_, HasSubstr("(in 59 days). On that day no leaf can be minted"));

  clock::Fake expired(not_after + seconds(1));
  warnings_.clear();
  ca = MustEnsure(expired);
  ASSERT_TRUE(ca);
  EXPECT_THAT(warnings_, HasSubstr("ERROR: CA at " + CACertPath(data_) + " EXPIRED on "));
  auto leaf = ca->GenerateLeafCert("api.openai.com", expired);
  ASSERT_FALSE(leaf);
  EXPECT_TRUE(Is(leaf.error(), kErrCAOutsideValidity));
  EXPECT_THAT(leaf.error().Text(), HasSubstr("CA certificate is outside its validity window: CA certificate has "
                                             "expired: valid "));

  clock::Fake early(created - hours(2));
  warnings_.clear();
  ca = MustEnsure(early);
  ASSERT_TRUE(ca);
  EXPECT_THAT(warnings_, HasSubstr("is not yet valid (NotBefore "));
  EXPECT_THAT(warnings_, HasSubstr("Check this machine's clock before anything else."));
}

TEST(CAValidity, BoundsAndDays) {
  auto ca = GenerateCA({}, At(1700000000));
  ASSERT_TRUE(ca);
  X509* cert = (*ca)->Cert();
  const auto nb = CertNotBefore(cert);
  const auto na = CertNotAfter(cert);
  EXPECT_TRUE(CertValidityError(cert, nb));
  EXPECT_TRUE(CertValidityError(cert, na));
  auto late = CertValidityError(cert, na + seconds(1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrCAOutsideValidity));
  EXPECT_EQ(late.error().Text(),
            "CA certificate is outside its validity window: CA certificate has expired: valid 2023-11-14T21:13:20Z "
            "to 2025-11-13T22:13:20Z, now 2025-11-13T22:13:21Z");
  auto early = CertValidityError(cert, nb - seconds(1));
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), kErrCAOutsideValidity));
  EXPECT_THAT(early.error().Text(), HasSubstr("CA certificate is not yet valid: valid "));

  CA empty(nullptr, nullptr, "");
  auto none = empty.ValidityError(nb);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no CA loaded");
  EXPECT_FALSE(Is(none.error(), kErrCAOutsideValidity));

  const auto now = At(1700000000);
  struct Case {
    std::chrono::seconds delta;
    int64_t days;
  };
  for (const Case& c : std::vector<Case>{{hours(24 * 89 + 21), 89},
                                         {-hours(12), -1},
                                         {seconds(0), 0},
                                         {hours(24), 1},
                                         {-hours(24), -1},
                                         {-hours(25), -2},
                                         {hours(59 * 24 + 23), 59}}) {
    EXPECT_EQ(DaysUntil(now + c.delta, now), c.days) << c.delta.count();
  }
}

TEST(ParseCA, RefusesMismatchesAndOtherKeyTypes) {
  auto a = GenerateCA({}, system_clock::now());
  auto b = GenerateCA({}, system_clock::now());
  ASSERT_TRUE(a && b);
  auto key_a = MarshalECPrivateKeyPEM((*a)->Key());
  auto key_b = MarshalECPrivateKeyPEM((*b)->Key());
  ASSERT_TRUE(key_a && key_b);
  EXPECT_THAT(key_a->view(), HasSubstr("-----BEGIN EC PRIVATE KEY-----\n"));

  auto ok = ParseCA((*a)->CertPEM(), key_a->view());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->CertPEM(), (*a)->CertPEM());

  struct Case {
    std::string cert;
    std::string key;
    std::string want;
  };
  testutil::TempEnv env;
  const std::string rsa_key = env.Path("rsa.key").string();
  const std::string rsa_crt = env.Path("rsa.crt").string();
  ASSERT_EQ(RunShell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=r -days 1 -keyout " + rsa_key + " -out " +
                rsa_crt),
            0);
  const std::vector<Case> cases = {
      {(*a)->CertPEM(), std::string(key_b->view()), "CA cert/key mismatch: public keys do not match"},
      {"", std::string(key_a->view()), "failed to decode CA cert PEM"},
      {(*a)->CertPEM(), "nope", "failed to decode CA key PEM"},
      {(*a)->CertPEM(), EncodePem("EC PRIVATE KEY", std::string("\x30\x00", 2)), "parse CA key: "},
      {testutil::ReadFile(rsa_crt), std::string(key_a->view()), "unsupported CA key type: RSA public key"},
  };
  for (const Case& c : cases) {
    auto r = ParseCA(c.cert, c.key);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
  }
}

// The direct SEC 1 writer gives exactly what OpenSSL's own encoder writes.
TEST(MarshalECPrivateKeyPEM, MatchesOpenSSL) {
  testutil::TempEnv env;
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto pem = MarshalECPrivateKeyPEM(key->get());
  ASSERT_TRUE(pem);
  const std::string in = env.Path("k.pem").string(), out = env.Path("k2.pem").string();
  testutil::WriteFile(in, std::string(pem->view()));
  ASSERT_EQ(RunShell("openssl ec -in " + in + " -out " + out), 0);
  EXPECT_EQ(testutil::ReadFile(out), pem->view());
}

TEST(ReadCertificate, Errors) {
  testutil::TempEnv env;
  auto ca = GenerateCA({}, system_clock::now());
  ASSERT_TRUE(ca);
  const std::string good = env.Path("good.crt").string();
  testutil::WriteFile(good, (*ca)->CertPEM());
  auto cert = ReadCertificate(good);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_cmp(cert->get(), (*ca)->Cert()), 0);

  struct Case {
    std::string content;
    std::string want_suffix;
  };
  for (const Case& c : std::vector<Case>{
           {"hello", ": no PEM block"},
           {EncodePem("PUBLIC KEY", "x"), ": first PEM block is \"PUBLIC KEY\", want CERTIFICATE"},
           {EncodePem("CERTIFICATE", "junk"), ": parse certificate: "},
       }) {
    const std::string path = env.Path("c.crt").string();
    testutil::WriteFile(path, c.content);
    auto r = ReadCertificate(path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(path + c.want_suffix));
  }
  EXPECT_TRUE(IsNotExist(ReadCertificate(env.Path("missing.crt").string()).error()));
}

// A verified grant for test subtrees, signed with a key of the test's own.
Result<Grant> TestGrant(const std::vector<std::string>& subtrees) {
  auto seed = GenerateEd25519Seed();
  auto pub = Ed25519PublicFromSeed(seed->view());
  std::string body =
      "tovra-name-constraint-grant/1\norg 12345678-1234-1234-1234-123456789abc\nslug acme\n"
      "not_before 2020-01-01T00:00:00Z\nnot_after 2200-01-01T00:00:00Z\n";
  for (const std::string& s : subtrees) body += "dns " + s + "\n";
  body += "end\n";
  auto sig = Ed25519Sign(seed->view(), body);
  const std::string file = body + "sig-kms test-key\nsig-ed25519 " + Base64Encode(*sig) + "\n";
  return ParseGrant(file, *pub, system_clock::now());
}

TEST_F(CATest, GrantedNamesWidenNewCAsAndAreReportedMissingFromOlderOnes) {
  CARef old_ca = MustEnsure(clock_);
  ASSERT_TRUE(old_ca);
  auto grant = TestGrant({".llm.acme-corp.net", "gateway.acme-corp.net"});
  ASSERT_TRUE(grant) << grant.error().Text();
  ASSERT_TRUE(ApplyNameConstraintGrant(*grant));

  warnings_.clear();
  ASSERT_TRUE(MustEnsure(clock_));
  EXPECT_THAT(warnings_, HasSubstr("WARNING: the name-constraint grant permits [.llm.acme-corp.net "
                                   "gateway.acme-corp.net] but the CA at " +
                                   CACertPath(data_) + " was minted before it and cannot sign for them."));

  auto fresh = GenerateCA({}, system_clock::now());
  ASSERT_TRUE(fresh);
  std::vector<std::string> want = BaseDNSDomains();
  want.push_back(".llm.acme-corp.net");
  want.push_back("gateway.acme-corp.net");
  EXPECT_THAT((*fresh)->PermittedDNSDomains(), ElementsAreArray(want));

  auto container = GenerateCA(ContainerExtraDNSDomains(), system_clock::now());
  ASSERT_TRUE(container);
  EXPECT_EQ((*container)->PermittedDNSDomains().size(), 25u + 2u + 57u);
  EXPECT_EQ((*container)->PermittedDNSDomains()[27], "us-aiplatform.googleapis.com");
}

TEST_F(CATest, ContainerProfileOnALaptopCAWarnsOfTheMissingNames) {
  ASSERT_TRUE(MustEnsure(clock_));
  warnings_.clear();
  auto ca = EnsureCAForContainer(data_, clock_);
  ASSERT_TRUE(ca);
  EXPECT_THAT(warnings_, HasSubstr("WARNING: the container CA at " + CACertPath(data_) +
                                   " was minted without 57 container LLM subtree(s) (e.g. "
                                   "us-aiplatform.googleapis.com); CONNECTs to those hosts are refused."));

  testutil::TempEnv other;
  paths::ResetCacheForTest();
  const std::string data2 = other.Path("data").string();
  auto fresh = EnsureCAForContainer(data2, clock_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->PermittedDNSDomains().size(), 25u + 57u);
}

TEST_F(CATest, BundleFailureOnlyWarns) {
  fs::remove_all(platformops::StoreLayout::Default().RootStoreDir());
  CARef ca = MustEnsure(clock_);
  ASSERT_TRUE(ca);
  EXPECT_THAT(warnings_, HasSubstr("WARNING: could not create CA bundle: LocalMachine ROOT store enumeration "
                                   "returned no certificates\n  Agents pointed at " +
                                   BundlePath(data_) + " will fail TLS. Traffic capture is unaffected.\n"));
  EXPECT_FALSE(fs::exists(BundlePath(data_)));
}

}  // namespace
}  // namespace tovra::crypto
