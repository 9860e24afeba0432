#include "internal/platformops/registry_key.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::platformops {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

TEST(RegistryKey, CreatesOnFirstChangeAndWritesAPlainSortedFile) {
  TempEnv env;
  const std::string path = env.Path("keys/k.json").string();

  auto absent = RegistryKey::Open(path, /*create=*/false);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(IsNotExist(absent.error()));

  auto key = RegistryKey::Open(path, /*create=*/true);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(key->Set("ZetaNumber", uint32_t{0}).has_value());
  ASSERT_TRUE(key->Set("AutoConfigURL", std::string("file:///a%20b")).has_value());
  EXPECT_EQ(ReadFile(path), "{\n  \"AutoConfigURL\": \"file:///a%20b\",\n  \"ZetaNumber\": 0\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto again = RegistryKey::Open(path, /*create=*/false);
  ASSERT_TRUE(again.has_value());
  auto v = again->Get("AutoConfigURL");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::get<std::string>(*v), "file:///a%20b");
  EXPECT_EQ(std::get<uint32_t>(*again->Get("ZetaNumber")), 0u);

  ASSERT_TRUE(again->Delete("ZetaNumber").has_value());
  auto missing = again->Delete("ZetaNumber");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrValueNotExist));
  EXPECT_TRUE(Is(again->Get("ZetaNumber").error(), kErrValueNotExist));
  EXPECT_EQ(ReadFile(path), "{\n  \"AutoConfigURL\": \"file:///a%20b\"\n}\n");

  ASSERT_TRUE(DeleteRegistryKey(path).has_value());
  EXPECT_TRUE(IsNotExist(DeleteRegistryKey(path).error()));
}

TEST(RegistryKey, RefusesMalformedFilesAndLinks) {
  TempEnv env;
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "AutoConfigURL=x"},
      {"an array", "[]"},
      {"a nested object", "{\"a\": {}}"},
      {"a negative number", "{\"a\": -1}"},
      {"beyond 32 bits", "{\"a\": 4294967296}"},
      {"a fraction", "{\"a\": 1.5}"},
      {"a flag", "{\"a\": true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(env.Path("bad.json"), c.text);
    auto key = RegistryKey::Open(env.Path("bad.json").string(), /*create=*/true);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(Is(key.error(), kErrBadKeyFile)) << key.error().Text();
  }
  WriteFile(env.Path("real.json"), "{}");
  fs::create_symlink(env.Path("real.json"), env.Path("link.json"));
  EXPECT_FALSE(RegistryKey::Open(env.Path("link.json").string(), /*create=*/true).has_value());

  // A folder on the way that is a link is refused by the write.
  fs::create_directories(env.Path("elsewhere"));
  fs::create_symlink(env.Path("elsewhere"), env.Path("linked"));
  auto key = RegistryKey::Open(env.Path("linked/k.json").string(), /*create=*/true);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->Set("a", std::string("b")).has_value());
  EXPECT_TRUE(key->values().empty());
  EXPECT_FALSE(fs::exists(env.Path("elsewhere/k.json")));
}

}  // namespace
}  // namespace tovra::platformops
