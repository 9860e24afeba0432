#include "cmd/tovra-hook/proc_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::hook {
namespace {

// The local account file's answer is the name service's for a local account.
TEST(HookProcFacts, CurrentUserIsTheAccountName) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) GTEST_SKIP() << "the effective user has no account entry";
  EXPECT_EQ(CurrentUser(), pw->pw_name);
  EXPECT_EQ(CurrentUser(), CurrentUser());
}

// An account file of the usual shape, with two names for uid 0, an entry
// without its last fields, a directory-service hand-over line and lines
// that are no entries.
constexpr const char* kAccounts =
    "root:x:0:0:root:/root:/bin/bash\n"
    "toor:x:0:0:root again:/root2:/bin/sh\n"
    "# a comment\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\r\n"
    "bob:x:1001:1001\n"
    "broken:x:notanumber:1:b:/home/broken:/bin/sh\n"
    ":x:1500:1500::/home/noname:/bin/sh\n"
    "+carol:x:1600:1600::/home/carol:/bin/sh\n"
    "dave:x:4294967296:1:too large:/home/dave:/bin/sh\n";

TEST(HookProcFacts, NamesAnAccountWithoutTheNameService) {
  struct Case {
    std::string name;
    uid_t uid;
    std::string user, logname;
    std::string want_name, want_home;
  };
  const std::vector<Case> cases{
      {"in the file", 1000, "", "", "alice", "/home/alice"},
      {"in the file, USER agrees", 1000, "alice", "", "alice", "/home/alice"},
      {"in the file, USER names another uid", 1000, "root", "", "alice", "/home/alice"},
      {"in the file, USER names no entry", 1000, "mallory", "", "alice", "/home/alice"},
      {"the first of two names for one uid", 0, "", "", "root", "/root"},
      {"USER picks the other name of the uid", 0, "toor", "", "toor", "/root2"},
      {"LOGNAME picks it when USER does not", 0, "alice", "toor", "toor", "/root2"},
      {"an entry without a home", 1001, "", "", "bob", ""},
      {"not in the file, without USER", 12345, "", "", "12345", ""},
      {"not in the file, USER names no entry", 12345, "eve", "eve", "12345", ""},
      {"not in the file, USER names another uid", 12345, "alice", "", "12345", ""},
      {"not in the file, LOGNAME names another uid", 12345, "", "root", "12345", ""},
      {"a malformed uid names nobody", 1, "broken", "", "1", ""},
      {"an entry without a name names nobody", 1500, "", "", "1500", ""},
      {"a hand-over line is no entry", 1600, "+carol", "", "1600", ""},
  };
  for (const Case& c : cases) {
    const AccountFacts a = NameAccount(kAccounts, c.uid, c.user, c.logname);
    EXPECT_EQ(a.name, c.want_name) << c.name;
    EXPECT_EQ(a.home, c.want_home) << c.name;
  }
  // Without an account file every account is its number.
  EXPECT_EQ(NameAccount("", 0, "root", "root").name, "0");
}

TEST(HookProcFacts, ReadsTheAccountFileItIsGiven) {
  testutil::TempEnv env;
  const std::filesystem::path file = env.Path("passwd");
  testutil::WriteFile(file, kAccounts);
  env.SetEnv("USER", "toor");
  env.UnsetEnv("LOGNAME");
  EXPECT_EQ(AccountOf(file.string(), 0).name, "toor");
  EXPECT_EQ(AccountOf(file.string(), 0).home, "/root2");
  env.SetEnv("USER", "alice");
  EXPECT_EQ(AccountOf(file.string(), 12345).name, "12345");
  EXPECT_EQ(AccountOf(env.Path("missing").string(), 1000).name, "1000");
  // A folder in its place is no account file.
  EXPECT_EQ(AccountOf(env.root().string(), 1000).name, "1000");
}

}  // namespace
}  // namespace tovra::hook
