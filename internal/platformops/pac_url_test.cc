#include "internal/platformops/pac_url.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tovra::platformops {
namespace {

TEST(PACFileURL, EncodesEveryByteThatCouldChangeWhatTheURLNames) {
  struct Case {
    std::string path;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"/var/lib/Tovra/data/proxy.pac", "file:///var/lib/Tovra/data/proxy.pac"},
      {"/srv/My Data/proxy.pac", "file:///srv/My%20Data/proxy.pac"},
      {"/a#b/c?d/100%/e.pac", "file:///a%23b/c%3Fd/100%25/e.pac"},
      {"/a\\b/x~y_z-1.pac", "file:///a%5Cb/x~y_z-1.pac"},
      {"/d\xc3\xa9j\xc3\xa0/p.pac", "file:///d%C3%A9j%C3%A0/p.pac"},
      {"/a/./b//../c.pac", "file:///a/c.pac"},
      {"/x/\n.pac", "file:///x/%0A.pac"},
  };
  for (const Case& c : cases) {
    auto url = PACFileURL(c.path);
    ASSERT_TRUE(url.has_value()) << c.path;
    EXPECT_EQ(*url, c.url) << c.path;
  }
}

TEST(PACFileURL, MakesARelativePathAbsoluteAndRefusesTheEmptyOne) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto url = PACFileURL("proxy.pac");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->starts_with("file:///"));
  EXPECT_TRUE(url->ends_with("/proxy.pac"));
  EXPECT_FALSE(PACFileURL("").has_value());
}

}  // namespace
}  // namespace tovra::platformops
