// The logged-on sessions of a machine without a session manager: the
// sessions of its running processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/hookpipe/hookpipe.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hookpipe {
namespace {

TEST(ProcessSessions, EachProcessInItsAuditSessionElseItsOwnersUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the fake process entries their owners";
  testutil::TempEnv env;
  const auto proc = env.Path("proc");
  testutil::WriteFile(proc / "12/sessionid", "7");
  testutil::WriteFile(proc / "13/sessionid", "4294967295");  // unset: the owner
  ASSERT_EQ(::chown((proc / "13").c_str(), 4321, 4321), 0);
  std::filesystem::create_directories(proc / "15");  // no audit session at all
  ASSERT_EQ(::chown((proc / "15").c_str(), 4321, 4321), 0);
  testutil::WriteFile(proc / "20/sessionid", "3\n");
  testutil::WriteFile(proc / "abc/sessionid", "9");  // not a process
  testutil::WriteFile(proc / "16", "");              // not a folder
  std::filesystem::create_symlink(proc / "12", proc / "17");

  auto got = ReadProcessSessions(proc.string());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::uint32_t> ids;
  for (const auto& s : *got) {
    EXPECT_EQ(s.state, 0u);
    ids.push_back(s.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 7, 4321}));
  EXPECT_EQ(LoggedOnSessions(*got), ids);

  EXPECT_FALSE(ReadProcessSessions(env.Path("missing").string()).has_value());
}

// A process that dropped to an unprivileged uid is found in the session its
// hook connections would carry.
TEST(ProcessSessions, LiveUnprivilegedProcessIsLoggedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process under another uid";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    char c;
    while (::read(go[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(go[0]);
  // Wait until the child runs under its new uid.
  struct stat st {};
  const std::string entry = "/proc/" + std::to_string(child);
  for (int i = 0; i < 1000 && (::stat(entry.c_str(), &st) != 0 || st.st_uid != 65534); ++i) ::usleep(1000);
  const std::uint32_t session = DefaultSessionOf(static_cast<std::uint32_t>(child), 65534);

  auto got = ReadProcessSessions("/proc");
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(std::ranges::any_of(*got, [&](const SessionState& s) { return s.id == session; })) << session;
  EXPECT_TRUE(PeerMayClaimEnforcement(kUserPeerBase + session, LoggedOnSessions(*got)));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovra::hookpipe
