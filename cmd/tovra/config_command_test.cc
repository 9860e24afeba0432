#include "cmd/tovra/config_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "cmd/tovra/admin_command.h"
#include "cmd/tovra/approvals_startup.h"
#include "cmd/tovra/entry.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

constexpr std::string_view kKeysText = "agentident.track_root (on|off), execwarden.auth (on|off), script_read.mode "
                                       "(off|shadow|raise)";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class ConfigCommandTest : public testing::Test {
 protected:
  void SetUp() override { paths::ResetCacheForTest(); }
  void TearDown() override { paths::ResetCacheForTest(); }

  std::string ConfigPath() const { return (env_.root() / "ProgramData" / "Tovra" / "config" / "config.yaml").string(); }
  std::string Usage() const {
    return "usage: sudo tovra config get <key>\n       sudo tovra config set <key> <value>\nkeys: " +
           std::string(kKeysText) + "\n";
  }
  std::string Advice(std::string_view section, std::string_view field, std::string_view value) const {
    return "tovra config is not supported on Windows yet; edit " + ConfigPath() + " and set:\n  " +
           std::string(section) + ":\n    " + std::string(field) + ": " + std::string(value) +
           "\nthen restart the daemon (on macOS: sudo launchctl kickstart -k system/io.tovra.agent)\n";
  }
  static Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = RunConfigCommand(args, out, err);
    return {code, out.str(), err.str()};
  }

  testutil::TempEnv env_;
};

TEST_F(ConfigCommandTest, EveryOutcome) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      // Usage errors.
      {{}, 2, Usage()},
      {{"get"}, 2, Usage()},
      {{"set"}, 2, Usage()},
      {{"get", "execwarden.auth", "on"}, 2, Usage()},
      {{"set", "execwarden.auth"}, 2, Usage()},
      {{"set", "execwarden.auth", "on", "extra"}, 2, Usage()},
      {{"list", "execwarden.auth"}, 2, Usage()},
      {{"GET", "execwarden.auth"}, 2, Usage()},
      // An unknown key is named before any value is looked at; the arity
      // check comes first.
      {{"get", "execwarden"}, 2, "tovra config: unknown key \"execwarden\" (allowed: " + std::string(kKeysText) + ")\n"},
      {{"set", "Execwarden.Auth", "on"}, 2,
       "tovra config: unknown key \"Execwarden.Auth\" (allowed: " + std::string(kKeysText) + ")\n"},
      {{"set", "local_mode", "nonsense"}, 2,
       "tovra config: unknown key \"local_mode\" (allowed: " + std::string(kKeysText) + ")\n"},
      {{"get", "bad\nkey"}, 2, "tovra config: unknown key \"bad\\nkey\" (allowed: " + std::string(kKeysText) + ")\n"},
      {{"set", "nokey"}, 2, Usage()},
      // Invalid values.
      {{"set", "execwarden.auth", "yes"}, 2, "tovra config: value must be on or off, got \"yes\"\n"},
      {{"set", "agentident.track_root", ""}, 2, "tovra config: value must be on or off, got \"\"\n"},
      {{"set", "agentident.track_root", " true "}, 2, "tovra config: value must be on or off, got \" true \"\n"},
      {{"set", "script_read.mode", "on"}, 2,
       "tovra config: value for script_read.mode must be one of off|shadow|raise, got \"on\"\n"},
      {{"set", "script_read.mode", "enforce\t"}, 2,
       "tovra config: value for script_read.mode must be one of off|shadow|raise, got \"enforce\\t\"\n"},
      // Valid requests: the advice, with the value normalised; get has none.
      {{"get", "execwarden.auth"}, 1, Advice("execwarden", "auth", "")},
      {{"get", "agentident.track_root"}, 1, Advice("agentident", "track_root", "")},
      {{"get", "script_read.mode"}, 1, Advice("script_read", "mode", "")},
      {{"set", "execwarden.auth", "on"}, 1, Advice("execwarden", "auth", "on")},
      {{"set", "execwarden.auth", "OFF"}, 1, Advice("execwarden", "auth", "off")},
      {{"set", "agentident.track_root", "\t On \n"}, 1, Advice("agentident", "track_root", "on")},
      {{"set", "script_read.mode", "Shadow"}, 1, Advice("script_read", "mode", "shadow")},
      {{"set", "script_read.mode", " RAISE"}, 1, Advice("script_read", "mode", "raise")},
      {{"set", "execwarden.auth", "\u00a0on\u3000"}, 1, Advice("execwarden", "auth", "on")},  // Unicode blanks
      {{"set", "script_read.mode", "off"}, 1, Advice("script_read", "mode", "off")},
  };
  for (const Case& c : cases) {
    std::string label = testing::PrintToString(c.args);
    Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST_F(ConfigCommandTest, ReachedFromTheCommandLine) {
  SetGrantStepForTesting([](Streams&) {});
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  EXPECT_EQ(Main({"config", "set", "script_read.mode", "Shadow"}, io), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), Advice("script_read", "mode", "shadow"));

  std::ostringstream out2, err2;
  Streams io2{in, out2, err2};
  EXPECT_EQ(Main({"config"}, io2), 2);
  EXPECT_EQ(err2.str(), Usage());
}

TEST_F(ConfigCommandTest, AdminCommandRoutesByWord) {
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  EXPECT_EQ(RunAdminCommand("config", {"get", "execwarden.auth"}, io), 1);
  EXPECT_EQ(err.str(), Advice("execwarden", "auth", ""));

  std::ostringstream out2, err2;
  Streams io2{in, out2, err2};
  EXPECT_EQ(RunAdminCommand("tenant", {"show"}, io2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "tovra: the tenant command is not available in this build yet\n");
}

// The command only advises on this build: the configuration file, comments
// and all, is left exactly as it was, and a missing one is not created.
TEST_F(ConfigCommandTest, NeverWritesTheConfigurationFile) {
  const std::string original =
      "# managed by the installer\n"
      "token: abc  # deploy token\n"
      "execwarden:\n"
      "  auth: off   # flip with care\n"
      "agentident:\n"
      "  track_root: false\n";
  testutil::WriteFile(ConfigPath(), original);
  EXPECT_EQ(Run({"set", "execwarden.auth", "on"}).code, 1);
  EXPECT_EQ(Run({"set", "agentident.track_root", "on"}).code, 1);
  EXPECT_EQ(Run({"set", "script_read.mode", "raise"}).code, 1);
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), original);

  std::filesystem::remove(ConfigPath());
  EXPECT_EQ(Run({"set", "execwarden.auth", "on"}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
  EXPECT_FALSE(std::filesystem::exists(AdminSocketPath()));
}

// The switches are meant for root, but on this build the command changes
// nothing and only advises, so an unprivileged caller gets the same answers.
TEST_F(ConfigCommandTest, UnprivilegedCallerGetsTheSameAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged uid";
  const std::string want_set = Advice("execwarden", "auth", "on");
  const std::string want_bad = "tovra config: value must be on or off, got \"yes\"\n";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0 || geteuid() == 0) _exit(10);
    Outcome set = Run({"set", "execwarden.auth", "on"});
    if (set.code != 1 || set.err != want_set || !set.out.empty()) _exit(11);
    Outcome bad = Run({"set", "execwarden.auth", "yes"});
    if (bad.code != 2 || bad.err != want_bad) _exit(12);
    Outcome usage = Run({"get"});
    if (usage.code != 2) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11: set, 12: bad value, 13: usage";
}

TEST(ConfigValues, Normalisation) {
  struct Case {
    std::string key;
    std::string raw;
    std::string want;  // empty: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"execwarden.auth", "on", "on", ""},
      {"execwarden.auth", "On", "on", ""},
      {"execwarden.auth", "\xC2\xA0off\xE3\x80\x80", "off", ""},  // no-break and ideographic spaces
      {"execwarden.auth", "1", "", "value must be on or off, got \"1\""},
      {"execwarden.auth", "o n", "", "value must be on or off, got \"o n\""},
      {"agentident.track_root", "OFF\r\n", "off", ""},
      {"script_read.mode", "sHaDoW", "shadow", ""},
      {"script_read.mode", "RA\xC4\xB0SE", "raise", ""},  // dotted capital I lowers to i
      {"script_read.mode", "", "", "value for script_read.mode must be one of off|shadow|raise, got \"\""},
      {"script_read.mode", "shadow!", "", "value for script_read.mode must be one of off|shadow|raise, got \"shadow!\""},
      {"script_read.mode", "\xff", "", "value for script_read.mode must be one of off|shadow|raise, got \"\\xff\""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ParseConfigValue(c.key, c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.key << " " << c.raw;
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.key << " " << c.raw << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ConfigValues, OnOff) {
  EXPECT_EQ(ParseOnOff(" on "), true);
  EXPECT_EQ(ParseOnOff("OFF"), false);
  Result<bool> bad = ParseOnOff("yes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "value must be on or off, got \"yes\"");
}

TEST(ConfigValues, KeysText) { EXPECT_EQ(ConfigUsageKeys(), kKeysText); }

TEST_F(ConfigCommandTest, FallbackAdviceSplitsAtTheFirstDot) {
  const std::string tail = "\nthen restart the daemon (on macOS: sudo launchctl kickstart -k system/io.tovra.agent)";
  EXPECT_EQ(ConfigFallbackHelpValue("a.b.c", "v"), "edit " + ConfigPath() + " and set:\n  a:\n    b.c: v" + tail);
  EXPECT_EQ(ConfigFallbackHelpValue("nodot", "on"), "edit " + ConfigPath() + " and set:\n  nodot:\n    : on" + tail);
}

TEST_F(ConfigCommandTest, PlatformStepIgnoresTheVerb) {
  std::ostringstream out, err;
  EXPECT_EQ(ConfigCommandPlatform("anything", "execwarden.auth", "on", out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), Advice("execwarden", "auth", "on"));
}

TEST_F(ConfigCommandTest, AdminSocketInTheDataFolder) {
  EXPECT_EQ(AdminSocketPath(), (env_.root() / "ProgramData" / "Tovra" / "data" / "admin.sock").string());
}

}  // namespace
}  // namespace tovra::cmd
