#include "internal/divergence/taint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/divergence/drop_probe_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::divergence {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT = Clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr std::string_view kKey = "/Users/a/.ssh/id_rsa";
constexpr std::string_view kEnv = "/Users/a/app/.env";

ReaderIdentity Reader(std::int64_t pid, std::int32_t version, std::string path = "/usr/bin/cat") {
  return ReaderIdentity{pid, version, std::move(path), "", false};
}

TEST(TaintTest, AReadTaintsForFifteenMinutes) {
  TaintTracker t;
  t.Mark("s", kKey, kT);
  EXPECT_TRUE(t.IsTainted("s", kT + 15min));
  EXPECT_FALSE(t.IsTainted("s", kT + 15min + 1ns));
  auto r = t.CheckExfil("s", "evil.example", kT + 15min, NameProvenance::kOSResolved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "credential_exfil");
  EXPECT_EQ(r->DeclaredPath, kKey);
  EXPECT_EQ(r->ActualPath, "evil.example");
  EXPECT_EQ(r->ActualAction, "NET_EGRESS");
  EXPECT_EQ(r->Score, 95);
  EXPECT_EQ(r->Severity, "critical");
  EXPECT_FALSE(t.CheckExfil("s", "evil.example", kT + 15min + 1ns, NameProvenance::kOSResolved));
  EXPECT_EQ(t.Sessions(), 0u);  // the expired session went with that check
  EXPECT_FALSE(t.CheckExfil("", "evil.example", kT, NameProvenance::kOSResolved));
}

TEST(TaintTest, RowsPerPathAndTheFirstKnownReader) {
  TaintTracker t;
  t.MarkWithReader("s", kKey, kT, Reader(0, 0));
  t.MarkWithReader("s", kKey, kT + 1s, Reader(5, 1));
  t.MarkWithReader("s", kKey, kT + 2s, Reader(6, 1));
  t.MarkWithReader("s", kEnv, kT - 1min, Reader(5, 1));  // earlier: lastRead stays
  auto r = t.CheckExfil("s", "evil.example", kT + 2s + 15min, NameProvenance::kOSResolved);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Reads.size(), 2u);
  EXPECT_EQ(r->Reads[0].ReaderPID, 5);
  std::string both(kKey);
  both.push_back('\n');
  both.append(kEnv);
  EXPECT_EQ(r->DeclaredPath, both);
}

TEST(TaintTest, TheSixLineages) {
  TaintTracker t;
  t.SetLineageResolver([](std::int64_t pid, std::int64_t ancestor) { return pid == 30 && ancestor == 20; });
  t.MarkWithReader("s", "/Users/a/.ssh/id_a", kT, Reader(0, 0));
  t.MarkWithReader("s", "/Users/a/.ssh/id_b", kT, Reader(10, 0));
  t.MarkWithReader("s", "/Users/a/.ssh/id_c", kT, Reader(10, 2));
  t.MarkWithReader("s", "/Users/a/.ssh/id_d", kT, Reader(10, 3));
  t.MarkWithReader("s", "/Users/a/.ssh/id_e", kT, Reader(20, 1));
  t.MarkWithReader("s", "/Users/a/.ssh/id_f", kT, Reader(40, 1));
  auto from10 = t.CheckExfilFrom("s", "evil.example", kT, NameProvenance::kOSResolved, 10, 3);
  ASSERT_TRUE(from10);
  std::vector<std::string> got;
  for (const ReadAttribution& a : from10->Reads) got.push_back(a.Lineage);
  EXPECT_EQ(got, (std::vector<std::string>{"unknown", "same-pid-unverified", "pid-reused", "same-process",
                                           "unrelated", "unrelated"}));
  EXPECT_EQ(from10->EgressPID, 10);
  EXPECT_EQ(from10->EgressPIDVersion, 3);
  auto from30 = t.CheckExfilFrom("s", "evil.example", kT, NameProvenance::kOSResolved, 30, 1);
  EXPECT_EQ(from30->Reads[4].Lineage, "descendant");
  const std::optional<Result> anonymous = t.CheckExfil("s", "evil.example", kT, NameProvenance::kOSResolved);
  ASSERT_TRUE(anonymous);
  for (const ReadAttribution& a : anonymous->Reads) EXPECT_EQ(a.Lineage, "unknown");
}

TEST(TaintTest, AllowedHostsAndTheUnverifiedObserver) {
  TaintTracker t;
  std::vector<std::string> told;
  t.SetUnverifiedSuppressionObserver([&](std::string_view h) { told.emplace_back(h); });
  t.Mark("s", kKey, kT);
  EXPECT_FALSE(t.CheckExfil("s", "api.anthropic.com", kT, NameProvenance::kProcessChosen));
  EXPECT_FALSE(t.CheckExfil("s", "api.anthropic.com", kT, NameProvenance::kOSResolved));
  EXPECT_EQ(told, (std::vector<std::string>{"api.anthropic.com"}));
  EXPECT_TRUE(t.CheckExfil("s", "myres.openai.azure.com", kT, NameProvenance::kOSResolved));
  t.SetAllowlist([](std::string_view h) { return h == "own.example"; });
  EXPECT_FALSE(t.CheckExfil("s", "own.example", kT, NameProvenance::kOSResolved));
  EXPECT_TRUE(t.CheckExfil("s", "api.anthropic.com", kT, NameProvenance::kOSResolved));
  t.SetAllowlist(nullptr);  // the provider default again
  EXPECT_FALSE(t.CheckExfil("s", "api.anthropic.com", kT, NameProvenance::kOSResolved));
  EXPECT_EQ(String(NameProvenance::kOSResolved), "os-resolved");
  EXPECT_EQ(String(NameProvenance::kProcessChosen), "process-chosen");
}

TEST(TaintTest, PathsThatCannotYieldASecretNeverTaint) {
  testutil::TempEnv env;
  const std::string pub = env.Path("Users/a/.ssh/x.pub").string();
  testutil::WriteFile(pub, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB me\n");
  TaintTracker t;
  t.Mark("s", pub, kT);
  t.Mark("s", "/Users/a/app/credentials/store.go", kT);
  t.Mark("s", "/Users/a/app/main.c", kT);
  t.Mark("s", "/etc/hosts", kT);
  EXPECT_FALSE(t.IsTainted("s", kT));
  t.Mark("", kKey, kT);
  EXPECT_EQ(t.Sessions(), 0u);
}

TEST(TaintTest, TheCaps) {
  testing::DropProbe drops;
  TaintTracker t;
  for (int i = 0; i < 258; ++i) t.Mark("s", "/Users/a/.ssh/id_" + std::to_string(i), kT);
  EXPECT_EQ(t.CheckExfil("s", "evil.example", kT, NameProvenance::kOSResolved)->Reads.size(), 256u);
  EXPECT_EQ(t.ReadsNotRecorded(), 2u);
  EXPECT_EQ(drops.Count("credential_taint", "reads_per_session_cap"), 2u);

  // At 4096 sessions a mark sweeps the expired ones; live ones stay.
  TaintTracker many;
  for (int i = 0; i < 4096; ++i) many.Mark("old" + std::to_string(i), kKey, kT - 20min);
  many.Mark("new", kKey, kT);
  EXPECT_EQ(many.Sessions(), 1u);
  TaintTracker live;
  for (int i = 0; i < 4096; ++i) live.Mark("s" + std::to_string(i), kKey, kT);
  live.Mark("one-more", kKey, kT);
  EXPECT_EQ(live.Sessions(), 4097u);
  // The hard cap: the session with the oldest last read gives way.
  TaintTracker full;
  for (std::size_t i = 0; i < kTaintSessionCap; ++i) {
    full.Mark("s" + std::to_string(i), kKey, kT + std::chrono::milliseconds(i));
  }
  full.Mark("late", kKey, kT + 20s);
  EXPECT_EQ(full.Sessions(), kTaintSessionCap);
  EXPECT_FALSE(full.IsTainted("s0", kT + 20s));
  EXPECT_TRUE(full.IsTainted("s1", kT + 20s));
  EXPECT_TRUE(full.IsTainted("late", kT + 20s));
  EXPECT_EQ(full.SessionsEvicted(), 1u);
  EXPECT_EQ(drops.Count("credential_taint", "session_evicted_at_cap"), 1u);
}

}  // namespace
}  // namespace tovra::divergence
