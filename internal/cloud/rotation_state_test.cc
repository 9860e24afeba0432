// The rotation state file's exact encoding and reading rules, and the
// rotation lock against a second holder in this process and in a child.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cloud/rotation_state.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

std::string StateFile(const testutil::TempEnv& env) { return env.Path("data/keys/rotation-state.json").string(); }

TEST(RotationState, EncodesKeysInOrderAndOmitsEmpties) {
  RotationState s;
  EXPECT_EQ(EncodeRotationState(s).value(),
            "{\n  \"key_created_at\": \"0001-01-01T00:00:00Z\",\n  \"last_rotated_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"phase\": \"idle\",\n  \"next_staged_at\": \"0001-01-01T00:00:00Z\"\n}");
  s.key_created_at = textfmt::ParseRFC3339("2026-01-02T03:04:05.120000000Z").value();
  s.phase = std::string(kPhasePendingRetire);
  s.binding_id = "b-1";
  s.handoff_appended = true;
  s.discarded_pending_retire.push_back({"PEM", "ab", textfmt::ParseRFC3339("2026-01-03T00:00:00Z").value()});
  s.last_error_class = "refused";
  EXPECT_EQ(EncodeRotationState(s).value(),
            "{\n  \"key_created_at\": \"2026-01-02T03:04:05.12Z\",\n  \"last_rotated_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"phase\": \"pending_retire\",\n  \"next_staged_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"binding_id\": \"b-1\",\n  \"handoff_appended\": true,\n  \"discarded_pending_retire\": [\n    {\n"
            "      \"pubkey\": \"PEM\",\n      \"pubkey_sha256\": \"ab\",\n"
            "      \"discarded_at\": \"2026-01-03T00:00:00Z\"\n    }\n  ],\n  \"last_error_class\": \"refused\"\n}");
  auto back = DecodeRotationState(*EncodeRotationState(s));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);
}

TEST(RotationState, LoadCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool want_err;
    std::string want_phase;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, "idle", ""},
      {"empty phase", R"({"phase":""})", false, "idle", ""},
      {"unknown keys ignored", R"({"phase":"pending_prove","extra":1})", false, "pending_prove", ""},
      {"broken json", R"({"phase":"pending_commit",)", true, "idle",
       "rotation-state.json is corrupt (scheduler state only — verify verdicts are unaffected): "},
      {"type mismatch keeps nothing", R"({"phase":"pending_commit","handoff_appended":"yes"})", true, "idle",
       "rotation-state.json is corrupt"},
      {"oversized", std::string(65537, ' '), true, "idle", "safeopen: file exceeds size cap"},
  };
  for (const auto& c : cases) {
    testutil::TempEnv env;
    const std::string data = env.Path("data").string();
    if (c.file) testutil::WriteFile(StateFile(env), *c.file);
    LoadedRotationState got = LoadRotationState(data);
    EXPECT_EQ(got.err.has_value(), c.want_err) << c.name;
    EXPECT_EQ(got.state.phase, c.want_phase) << c.name;
    if (c.want_err) {
      EXPECT_TRUE(got.err->Text().starts_with(c.err_prefix)) << c.name << ": " << got.err->Text();
      EXPECT_EQ(got.state, RotationState{}) << c.name;
    }
  }
}

TEST(RotationState, SaveIsAtomicOwnerOnlyAndLeavesNoTemporary) {
  testutil::TempEnv env;
  const std::string data = env.Path("data").string();
  RotationState s;
  s.phase = std::string(kPhasePendingCommit);
  ASSERT_TRUE(SaveRotationState(data, s));
  EXPECT_EQ(LoadRotationState(data).state.phase, "pending_commit");
  EXPECT_EQ(std::filesystem::status(StateFile(env)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& e : std::filesystem::directory_iterator(env.Path("data/keys"))) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST(RotationLock, SecondHolderInThisProcessFailsUntilReleased) {
  testutil::TempEnv env;
  const std::string data = env.Path("data").string();
  auto first = AcquireRotationLock(data);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = AcquireRotationLock(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrRotationInProgress));
  EXPECT_EQ(second.error().Text(), "a rotation is already in progress (another process holds rotation.lock)");
  first->Release();
  EXPECT_TRUE(AcquireRotationLock(data));
  EXPECT_TRUE(std::filesystem::exists(env.Path("data/keys/rotation.lock")));
}

TEST(RotationLock, AChildProcessCannotTakeAHeldLock) {
  testutil::TempEnv env;
  const std::string data = env.Path("data").string();
  auto held = AcquireRotationLock(data);
  ASSERT_TRUE(held);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto l = AcquireRotationLock(data);
    _exit(!l && Is(l.error(), kErrRotationInProgress) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovra::cloud
