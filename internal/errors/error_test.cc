#include "internal/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tovra {
namespace {

inline constexpr Sentinel kErrA{"pkg: a failed"};
inline constexpr Sentinel kErrB{"pkg: a failed"};  // same text, other identity

struct Detail : ErrorDetail {
  int value = 0;
};

TEST(Error, WrapWritesPrefixBeforeCause) {
  Error e = Wrap(Wrap(Error("disk full"), "write frame"), "qhelper");
  EXPECT_EQ(e.Text(), "qhelper: write frame: disk full");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "write frame: disk full");
  EXPECT_EQ(fmt::format("{}", e), "qhelper: write frame: disk full");
}

TEST(Error, SentinelIdentityNotText) {
  Error e = WrapAs(Error(kErrA), fmt::format("{}: {}", kErrA.text, "\"x\""));
  EXPECT_EQ(e.Text(), "pkg: a failed: \"x\"");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(e, kErrB));
  EXPECT_TRUE(Is(Wrap(e, "outer"), kErrA));
  EXPECT_FALSE(Is(Error("pkg: a failed"), kErrA));
}

TEST(Error, IsByValueIdentity) {
  Error base("boom");
  Error copy = base;
  EXPECT_TRUE(Is(Wrap(copy, "x"), base));
  EXPECT_FALSE(Is(Error("boom"), base));
}

TEST(Error, SystemCodesSurviveWraps) {
  Error e = Wrap(Error::FromErrno(ENOENT, "open /x"), "config");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsExist(e));
  EXPECT_EQ(e.Text(), "config: open /x: No such file or directory");
  EXPECT_TRUE(IsExist(Error::FromErrno(EEXIST, "")));
  EXPECT_TRUE(IsPermission(Error::FromErrno(EACCES, "open")));
  EXPECT_TRUE(IsTimeout(Wrap(Error(kErrDeadlineExceeded), "dial")));
  EXPECT_TRUE(IsTimeout(Error::FromErrno(ETIMEDOUT, "read")));
}

TEST(Error, DetailFoundThroughChain) {
  auto d = std::make_shared<Detail>();
  d->value = 7;
  Error e = Wrap(Error("typed").WithDetail(d), "outer");
  const Detail* got = As<Detail>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->value, 7);
  EXPECT_EQ(As<Detail>(Error("plain")), nullptr);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("no");
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Text(), "no");
  Status s = Fail(Errorf("bad {}", 1));
  EXPECT_EQ(s.error().Text(), "bad 1");
}

}  // namespace
}  // namespace tovra
