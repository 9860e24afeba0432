#include "cmd/tovra-hook/proc_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovra::hook {
namespace {

// The local account file's answer is the name service's for a local account.
TEST(HookProcFacts, CurrentUserIsTheAccountName) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) GTEST_SKIP() << "the effective user has no account entry";
  EXPECT_EQ(CurrentUser(), pw->pw_name);
  EXPECT_EQ(CurrentUser(), CurrentUser());
}

}  // namespace
}  // namespace tovra::hook
