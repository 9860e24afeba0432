#include "hooks/shared/identity/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovra::identity {
namespace {

bool Exists(const char* p) {
  struct stat st {};
  return ::stat(p, &st) == 0;
}

TEST(Identity, ResolveAndUsable) {
  const Anchor c = Resolve(" Container \t", "u");
  EXPECT_EQ(c.scope, "container");
  EXPECT_EQ(c.signal, "flag");
  EXPECT_EQ(c.user, "u");
  EXPECT_EQ(c.self_pid, static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(c.parent_pid, static_cast<std::int64_t>(::getppid()));
  const Anchor h = Resolve("HOST", "");
  EXPECT_EQ(h.scope, "host");
  EXPECT_EQ(h.signal, "flag");
  const Anchor a = Resolve("auto", "");
  if (Exists("/.dockerenv")) {
    EXPECT_EQ(a.signal, "dockerenv");
  } else if (Exists("/run/.containerenv")) {
    EXPECT_EQ(a.signal, "containerenv");
  } else {
    EXPECT_EQ(a.scope, "host");
    EXPECT_EQ(a.signal, "default");
  }

  EXPECT_EQ(Usable(c, "s"), std::nullopt);
  EXPECT_EQ(Usable(c, " "), "container scope (flag) with no session id: dropping rather than attributing this event "
                            "to whatever the host pid resolves to");
  EXPECT_EQ(Usable(h, ""), std::nullopt);
  Anchor orphan = h;
  orphan.parent_pid = 0;
  EXPECT_EQ(Usable(orphan, "s"), "host scope with no parent pid");
}

}  // namespace
}  // namespace tovra::identity
