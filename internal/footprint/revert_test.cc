#include "internal/footprint/revert.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::footprint {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

class RevertTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::ResetCacheForTest(); }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string Home() const { return env_.Path("home/u").string(); }
  std::vector<std::string> Strings(const std::vector<Outcome>& outs) {
    std::vector<std::string> s;
    for (const auto& o : outs) s.push_back(o.String());
    return s;
  }
  TempEnv env_;
};

Entry KeyEntry(std::string path, std::string key, std::string prior, bool had) {
  return Entry{.kind = std::string(kKindConfigKey), .path = std::move(path), .key = std::move(key),
               .prior = std::move(prior), .had_prior = had};
}

TEST_F(RevertTest, MissingFileIsAbsent) {
  for (const HarnessConfig& c : HarnessConfigs()) {
    auto outs = RevertHarnessConfig(Home(), nullptr, "u", c);
    ASSERT_EQ(outs.size(), 1u) << c.name;
    EXPECT_EQ(outs[0].action, kActionAbsent);
  }
  HarnessConfig odd = HarnessConfigs()[0];
  odd.format = "yaml_block";
  WriteFile(odd.Path(Home()), "{}");
  auto outs = RevertHarnessConfig(Home(), nullptr, "u", odd);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_NE(outs[0].String().find("unknown config format \"yaml_block\""), std::string::npos);
}

TEST_F(RevertTest, ClaudeEnvAndHooks) {
  const HarnessConfig& c = HarnessConfigs()[0];
  std::string path = c.Path(Home());
  const std::string hook = paths::TovraHookBinary();
  WriteFile(path, R"({"env":{"OTEL_LOGS_EXPORTER":"otlp","NODE_EXTRA_CA_CERTS":")" + env_.Path("ProgramData").string() +
                      R"(/Tovra/data/ca/tovra-ca-bundle.pem","OTEL_METRICS_EXPORTER":"none"},)"
                      R"("hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/audit"}]},)"
                      R"({"hooks":[{"type":"command","command":")" + hook + R"( --claude --enforce"}]}],)"
                      R"("Stop":[{"hooks":[{"type":"command","command":"\")" + hook + R"(\" --claude --enforce"}]}]}})");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Record rec;
  rec.Add(KeyEntry(path, "OTEL_LOGS_EXPORTER", "console", true));
  rec.Add(KeyEntry(path, "NODE_EXTRA_CA_CERTS", "", false));
  auto outs = RevertHarnessConfig(Home(), &rec, "u", c);
  auto lines = Strings(outs);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "restored OTEL_LOGS_EXPORTER in " + path + " (to the value recorded at install)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "deleted NODE_EXTRA_CA_CERTS in " + path + " (Tovra created it)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "deleted OTEL_METRICS_EXPORTER in " + path +
                          " (no footprint entry; removed because leaving it exports data)"),
            lines.end());
  EXPECT_EQ(std::count_if(outs.begin(), outs.end(), [](const Outcome& o) { return o.detail.starts_with("hook -> "); }), 2);
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"OTEL_LOGS_EXPORTER\": \"console\""), std::string::npos) << text;
  EXPECT_EQ(text.find("tovra-hook"), std::string::npos) << text;
  EXPECT_NE(text.find("/usr/bin/audit"), std::string::npos);
  EXPECT_EQ(text.find("\"Stop\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The last env key gone takes "env" with it.
  WriteFile(path, R"({"env":{"OTEL_LOGS_EXPORTER":"otlp"}})");
  Record created;
  created.Add(KeyEntry(path, "OTEL_LOGS_EXPORTER", "", false));
  RevertHarnessConfig(Home(), &created, "u", c);
  EXPECT_EQ(ReadFile(path), "{}\n");

  // Unparsable and linked files are left as they are.
  WriteFile(path, "{// mine\n}");
  auto bad = RevertHarnessConfig(Home(), &rec, "u", c);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(bad[0].String().find("parse: "), std::string::npos);
  EXPECT_NE(bad[0].String().find(" — left untouched"), std::string::npos);
  EXPECT_EQ(ReadFile(path), "{// mine\n}");
  fs::path real = env_.Path("real.json");
  WriteFile(real, R"({"env":{"OTEL_LOGS_EXPORTER":"otlp"}})");
  fs::remove(path);
  fs::create_symlink(real, path);
  auto linked = RevertHarnessConfig(Home(), &rec, "u", c);
  EXPECT_EQ(linked.back().action, kActionFailed);
  EXPECT_NE(linked.back().String().find("is a symlink; refusing to rewrite through it"), std::string::npos);
  EXPECT_EQ(ReadFile(real), R"({"env":{"OTEL_LOGS_EXPORTER":"otlp"}})");
}

TEST_F(RevertTest, GeminiTypedPriors) {
  const HarnessConfig& c = HarnessConfigs()[1];
  std::string path = c.Path(Home());
  WriteFile(path, R"({"telemetry":{"logPrompts":false,"otlpEndpoint":"x","target":"local","enabled":true},"theme":"dark"})");
  Record rec;
  rec.Add(KeyEntry(path, "logPrompts", "false", true));
  rec.Add(KeyEntry(path, "otlpEndpoint", "4318", true));
  rec.Add(KeyEntry(path, "target", "local", true));
  auto outs = RevertHarnessConfig(Home(), &rec, "u", c);
  ASSERT_EQ(outs.size(), 5u);
  EXPECT_TRUE(outs[0].action == kActionDeleted && outs[0].key == "enabled");
  EXPECT_EQ(outs[4].action, kActionRestored);
  EXPECT_TRUE(outs[4].privacy);
  EXPECT_EQ(ReadFile(path),
            "{\n  \"telemetry\": {\n    \"logPrompts\": false,\n    \"otlpEndpoint\": 4318,\n    \"target\": \"local\"\n  "
            "},\n  \"theme\": \"dark\"\n}\n");
}

TEST_F(RevertTest, CodexTable) {
  const HarnessConfig& c = HarnessConfigs()[2];
  std::string path = c.Path(Home());
  struct Case {
    std::string name;
    std::string text;
    bool proven;
    std::string action;
    std::string after;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"local endpoint without footprint", "model = \"o4\"\n\n[otel]\nexporter = { otlp-grpc = { endpoint = \"http://127.0.0.1:4317\" } }\n[tui]\nx = 1",
       false, "deleted", "model = \"o4\"\n[tui]\nx = 1"},
      {"user's own exporter", "[otel]\nexporter = \"otlp-http\"\n", false, "left", ""},
      {"proven", "a = 1\n[otel]\nb = 2\n", true, "deleted", "a = 1"},
      {"only in a comment, not proven", "# see [otel] docs\n", false, "left", ""},
      {"only in a comment, proven", "# see [otel] docs\n", true, "failed", ""},
      {"no table", "a = 1\n", false, "absent", ""},
  };
  for (const Case& k : cases) {
    WriteFile(path, k.text);
    Record rec;
    rec.Add(Entry{.kind = std::string(kKindConfigBlock), .path = path, .key = "[otel]", .had_prior = !k.proven});
    auto outs = RevertHarnessConfig(Home(), &rec, "u", c);
    ASSERT_EQ(outs.size(), 1u) << k.name;
    EXPECT_EQ(outs[0].action, k.action) << k.name << ": " << outs[0].String();
    EXPECT_EQ(ReadFile(path), k.after.empty() ? k.text : k.after) << k.name;
  }
}

TEST_F(RevertTest, CursorHooks) {
  const HarnessConfig& c = HarnessConfigs()[3];
  std::string path = c.Path(Home());
  WriteFile(path, R"({"version":1,"hooks":{"preToolUse":[{"command":"/usr/local/bin/tovra-hook --cursor"}],)"
                  R"("stop":[{"command":")" + paths::TovraHookBinary() + R"( --cursor"}]}})");
  auto outs = RevertHarnessConfig(Home(), nullptr, "u", c);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].String(), "deleted preToolUse in " + path + " (hook -> /usr/local/bin/tovra-hook --cursor)");
  EXPECT_EQ(ReadFile(path), "{\n  \"version\": 1\n}\n");
  auto again = RevertHarnessConfig(Home(), nullptr, "u", c);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].String(), "absent in " + path + " (no Tovra hooks)");

  EXPECT_FALSE(IsTovraCommand(""));
  EXPECT_FALSE(IsTovraCommand("C:\\Program Files\\Tovra\\tovra-hook.exe --cursor"));
  EXPECT_TRUE(IsTovraCommand("FOO=1 /opt/homebrew/bin/tovra-hook --cursor"));
}

}  // namespace
}  // namespace tovra::footprint

namespace tovra::footprint {
namespace {

TEST_F(RevertTest, AsRootTheRewriteRunsAsTheHomesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  fs::permissions(env_.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(env_.Path("home"), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const HarnessConfig& c = HarnessConfigs()[3];
  std::string path = c.Path(Home());
  WriteFile(path, R"({"hooks":{"stop":[{"command":")" + paths::TovraHookBinary() + R"( --cursor"}]}})");
  for (const auto& e : fs::recursive_directory_iterator(Home())) ::lchown(e.path().c_str(), kNobody, kNobody);
  ::lchown(Home().c_str(), kNobody, kNobody);
  auto outs = RevertHarnessConfig(Home(), nullptr, "u", c);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].action, kActionDeleted) << outs[0].String();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  // A link planted at the file toward a root-owned one is refused.
  WriteFile(env_.Path("root-owned.json"), R"({"hooks":{"stop":[{"command":"tovra-hook --cursor"}]}})");
  fs::remove(path);
  fs::create_symlink(env_.Path("root-owned.json"), path);
  ::lchown(path.c_str(), kNobody, kNobody);
  RevertHarnessConfig(Home(), nullptr, "u", c);
  EXPECT_EQ(ReadFile(env_.Path("root-owned.json")), R"({"hooks":{"stop":[{"command":"tovra-hook --cursor"}]}})");
}

}  // namespace
}  // namespace tovra::footprint
