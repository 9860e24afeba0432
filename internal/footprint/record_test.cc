#include "internal/footprint/record.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/footprint/inventory.h"
#include "internal/testutil/temp_env.h"

namespace tovra::footprint {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

Entry Key(std::string path, std::string key, std::string prior, bool had, std::string owner = "") {
  return Entry{.kind = std::string(kKindConfigKey),
               .path = std::move(path),
               .key = std::move(key),
               .prior = std::move(prior),
               .had_prior = had,
               .owner = std::move(owner)};
}

TEST(FootprintLoad, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;                   // substring; empty: loads
    size_t entries = 0;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", 0},
      {"blank", " \n\t ", "", 0},
      {"version zero", R"({"version":0,"entries":null})", "", 0},
      {"no version", R"({"entries":[{"kind":"config_key","path":"/h/.claude/settings.json","key":"K","had_prior":false,"at":"2026-01-02T03:04:05.5Z"}]})",
       "", 1},
      {"version two", R"({"version":2,"entries":[]})",
       "is version 2, this binary understands 1 — a NEWER Tovra wrote it", 0},
      {"bad json", "{", "parse footprint ", 0},
      {"bad time", R"({"version":1,"entries":[{"kind":"file","path":"/x","had_prior":false,"at":"yesterday"}]})",
       "parse footprint ", 0},
  };
  for (const Case& c : cases) {
    TempEnv env;
    fs::path p = env.Path("fp/footprint.json");
    if (c.content) WriteFile(p, *c.content);
    auto rec = Load(p.string());
    if (c.error.empty()) {
      ASSERT_TRUE(rec.has_value()) << c.name << ": " << rec.error().Text();
      EXPECT_EQ(rec->version, 1) << c.name;
      EXPECT_EQ(rec->entries.size(), c.entries) << c.name;
    } else {
      ASSERT_FALSE(rec.has_value()) << c.name;
      EXPECT_NE(rec.error().Text().find(c.error), std::string::npos) << c.name << ": " << rec.error().Text();
    }
  }
}

TEST(FootprintLoad, RefusesLinkAndOversize) {
  TempEnv env;
  fs::path real = env.Path("real.json");
  WriteFile(real, R"({"version":1,"entries":null})");
  fs::path link = env.Path("link.json");
  fs::create_symlink(real, link);
  auto linked = Load(link.string());
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().Text().find("read footprint "), std::string::npos);

  fs::path big = env.Path("big.json");
  WriteFile(big, std::string(kReadCap + 1, ' '));
  EXPECT_FALSE(Load(big.string()).has_value());
}

TEST(FootprintAdd, Rules) {
  Record rec;
  rec.Add(Key("/h/.claude/settings.json", "A", "user", true));
  auto first_at = rec.entries[0].at;
  // A prior recorded first wins; only the time moves.
  rec.Add(Key("/h/.claude/settings.json", "A", "other", true));
  ASSERT_EQ(rec.entries.size(), 1u);
  EXPECT_EQ(rec.entries[0].prior, "user");
  EXPECT_GE(rec.entries[0].at, first_at);

  // An entry without a prior is replaced whole.
  rec.Add(Key("/h/.claude/settings.json", "B", "", false));
  rec.Add(Key("/h/.claude/settings.json", "B", "1", true));
  ASSERT_EQ(rec.entries.size(), 2u);
  EXPECT_EQ(rec.entries[1].prior, "1");
  EXPECT_TRUE(rec.entries[1].had_prior);

  // Owner is part of the target.
  rec.Add(Key("/h/.claude/settings.json", "A", "x", true, "alice"));
  EXPECT_EQ(rec.entries.size(), 3u);
  EXPECT_EQ(rec.ForOwner("alice").size(), 3u);
  EXPECT_EQ(rec.ForOwner("bob").size(), 2u);

  // The caller's time is never kept.
  Entry stamped = Key("/h/x", "C", "", false);
  stamped.at = std::chrono::system_clock::time_point{};
  rec.Add(stamped);
  EXPECT_NE(rec.entries.back().at, std::chrono::system_clock::time_point{});
}

TEST(FootprintByKind, SortsByPathThenKey) {
  Record rec;
  rec.Add(Key("/b", "Z", "", false));
  rec.Add(Entry{.kind = std::string(kKindFile), .path = "/a"});
  rec.Add(Key("/b", "A", "", false));
  rec.Add(Key("/a", "Q", "", false));
  auto keys = rec.ByKind(kKindConfigKey);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].path + keys[0].key, "/aQ");
  EXPECT_EQ(keys[1].path + keys[1].key, "/bA");
  EXPECT_EQ(keys[2].path + keys[2].key, "/bZ");
}

TEST(FootprintSave, FormatAndMode) {
  TempEnv env;
  std::string home = env.Path("home/u").string();
  std::string path = UserStatePath(home);
  EXPECT_EQ(path, home + "/.tovra/footprint.json");

  ASSERT_TRUE(Save(path, Record{}).has_value());
  EXPECT_EQ(ReadFile(path), "{\n  \"version\": 1,\n  \"entries\": null\n}");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  Record rec;
  rec.version = 0;
  rec.Add(Key("/h/<a&b>", "", "", false));
  ASSERT_TRUE(Save(path, rec).has_value());
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"version\": 1,"), std::string::npos);
  EXPECT_NE(text.find("\"path\": \"/h/\\u003ca\\u0026b\\u003e\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"had_prior\": false"), std::string::npos);
  EXPECT_EQ(text.find("\"key\""), std::string::npos);
  EXPECT_EQ(text.find("\"prior\""), std::string::npos);
  EXPECT_EQ(text.find("\"owner\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // A list read empty stays a list.
  WriteFile(path, R"({"version":1,"entries":[]})");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(Save(path, *loaded).has_value());
  EXPECT_EQ(ReadFile(path), "{\n  \"version\": 1,\n  \"entries\": []\n}");

  // The time and every field survive a round trip.
  Record back;
  back.Add(Key("/h/.claude/settings.json", "K", "v", true, "alice"));
  ASSERT_TRUE(Save(path, back).has_value());
  auto again = Load(path);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->entries.size(), 1u);
  EXPECT_EQ(again->entries[0].at, back.entries[0].at);
  EXPECT_EQ(again->entries[0].owner, "alice");
  EXPECT_EQ(again->entries[0].prior, "v");
}

TEST(FootprintLoadForHome, MachineThenHome) {
  TempEnv env;
  std::string home = env.Path("home/u").string();
  EXPECT_EQ(MachinePath(), env.Path("ProgramData").string() + "/tovra/footprint.json");
  Record machine;
  machine.Add(Key("/etc/x", "M", "m", true));
  machine.Add(Key("/shared", "S", "", false));
  ASSERT_TRUE(Save(MachinePath(), machine).has_value());
  Record user;
  user.Add(Key(home + "/.claude/settings.json", "U", "u", true));
  user.Add(Key("/shared", "S", "home", true));
  ASSERT_TRUE(Save(UserStatePath(home), user).has_value());

  auto merged = LoadForHome(home);
  ASSERT_TRUE(merged.has_value()) << merged.error().Text();
  ASSERT_EQ(merged->entries.size(), 3u);
  EXPECT_EQ(merged->entries[0].key, "M");
  EXPECT_EQ(merged->entries[1].prior, "home");
  EXPECT_EQ(merged->entries[2].key, "U");

  WriteFile(MachinePath(), R"({"version":2})");
  EXPECT_FALSE(LoadForHome(home).has_value());
}

// Two processes recording at once both keep their entries.
TEST(FootprintUpdate, LockedAcrossProcesses) {
  TempEnv env;
  std::string path = env.Path("home/u/.tovra/footprint.json").string();
  constexpr int kPerChild = 40;
  std::vector<pid_t> kids;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerChild; ++i) {
        auto st = Update(path, [&](Record& rec) -> Status {
          rec.Add(Key("/h/f", fmt::format("c{}-{}", child, i), "", false));
          return {};
        });
        if (!st) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto rec = Load(path);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->entries.size(), 2u * kPerChild);
}

TEST(FootprintUpdate, FailingChangeWritesNothing) {
  TempEnv env;
  std::string path = env.Path("fp.json").string();
  WriteFile(path, R"({"version":1,"entries":[]})");
  auto st = Update(path, [](Record& rec) -> Status {
    rec.Add(Entry{.kind = std::string(kKindFile), .path = "/x"});
    return Fail("no");
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(ReadFile(path), R"({"version":1,"entries":[]})");
}

TEST(FootprintInventory, Tables) {
  const auto& configs = HarnessConfigs();
  ASSERT_EQ(configs.size(), 4u);
  EXPECT_EQ(configs[0].name, "claude-code");
  EXPECT_EQ(configs[0].Path("/home/u"), "/home/u/.claude/settings.json");
  EXPECT_EQ(configs[0].keys.size(), 8u);
  EXPECT_EQ(configs[1].parent, "telemetry");
  EXPECT_EQ(configs[2].block, "[otel]");
  EXPECT_EQ(configs[3].Path("/h"), "/h/.cursor/hooks.json");

  auto sys = SystemPaths();
  ASSERT_EQ(sys.size(), 14u);
  EXPECT_EQ(sys[0].path, "/usr/local/bin/tovra-hook");
  EXPECT_EQ(sys[13].kind, kKindDir);
  EXPECT_EQ(sys[13].path, "/var/lib/tovra");

  EXPECT_TRUE(InUserControlledTree("/opt/homebrew/bin/x"));
  EXPECT_TRUE(InUserControlledTree("/opt/homebrew"));
  EXPECT_FALSE(InUserControlledTree("/opt/homebrewer"));
  EXPECT_FALSE(InUserControlledTree("/usr/local/bin/tovra"));
}

}  // namespace
}  // namespace tovra::footprint
