#include "internal/hookprobe/probe.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hookprobe/process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hookprobe {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(ParseLadder, Table) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> want;  // empty: fails
  };
  for (const Case& c : std::vector<Case>{{"60,300,600,900", {60, 300, 600, 900}},
                                         {"60, 300,  600", {60, 300, 600}},
                                         {"6", {6}},
                                         {"5,60", {}},
                                         {"60,60", {}},
                                         {"300,60", {}},
                                         {"60,abc", {}},
                                         {"60,", {}},
                                         {"", {}}}) {
    SCOPED_TRACE(c.text);
    Result<std::vector<std::int64_t>> got = ParseLadder(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "ladder \"" + c.text + "\": rungs must be ascending integers > 5");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MaxHonouredAndEntry, Table) {
  const ProbeRung h60{60, "honoured", true}, h300{300, "honoured", true}, f600{600, "failed_open", true},
      i60{60, "inconclusive", false}, s60{60, "honoured", false};
  struct Case {
    std::string name;
    std::vector<ProbeRung> rungs;
    std::string error;
    std::int64_t max = 0;
    bool truncated = false;
  };
  const std::vector<Case> cases = {
      {"fails open at 600 after 60 and 300", {h60, h300, f600}, "", 300, false},
      {"first rung inconclusive", {i60}, "rung 60 s inconclusive"},
      {"first rung failed open", {{60, "failed_open", true}}, "no rung honoured"},
      {"honoured but died", {s60}, "no rung honoured"},
      {"budget stopped the ladder", {h60, h300}, "", 300, true},
  };
  const std::vector<std::int64_t> ladder = {60, 300, 600, 900};
  const auto start = std::chrono::system_clock::from_time_t(1'800'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<approval::harnesscaps::Entry> e = ProbeEntry("claude-code", "2.1.3", "abc", ladder, c.rungs, start);
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->max_honoured_timeout_sec, c.max);
    EXPECT_EQ(e->ladder_truncated, c.truncated);
    EXPECT_TRUE(e->measured);
    EXPECT_TRUE(e->session_survived_long_hold);
    EXPECT_EQ(e->measured_at, "2027-01-15T08:00:00Z");
  }
  EXPECT_EQ(ProbeEntry("claude-code", "", "abc", ladder, {h60}, start).error().Text(),
            "harness, version and probe commit are required");
  EXPECT_TRUE(RequireNegativeControl({30, "failed_open", true}));
  EXPECT_EQ(RequireNegativeControl({30, "honoured", true}).error().Text(),
            "negative control (timeout 30 s, hook past it) was honoured, not failed_open: the probe cannot "
            "distinguish outcomes, measurement INVALID");
}

TEST(Ladder, OutcomesStopAndTheBudget) {
  struct Case {
    std::string name;
    std::vector<RunReport> reports;
    std::chrono::seconds budget;
    std::vector<std::string> outcomes;
  };
  const std::vector<Case> cases = {
      {"honoured then failed open", {{true, false, true}, {true, true, true}, {true, false, true}}, std::chrono::hours(1),
       {"honoured", "failed_open"}},
      {"hook never started", {{false, false, true}}, std::chrono::hours(1), {"inconclusive"}},
      {"denied but the session died", {{true, false, false}}, std::chrono::hours(1), {"inconclusive"}},
      {"no room for the first rung", {{true, false, true}}, std::chrono::seconds(100), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    std::vector<std::string> folders;
    const task::Context ctx = task::WithTimeout(task::Background(), c.budget);
    Result<std::vector<ProbeRung>> rungs = RunHookTimeoutLadder(
        ctx, {6, 7, 8}, [&](const task::Context&, const std::string& dir, std::int64_t) -> Result<RunReport> {
          folders.push_back(dir);
          EXPECT_TRUE(fs::is_directory(dir));
          EXPECT_THAT(fs::path(dir).filename().string(), ::testing::StartsWith("hkp-"));
          return c.reports[at++];
        });
    ASSERT_TRUE(rungs);
    std::vector<std::string> got;
    for (const ProbeRung& r : *rungs) got.push_back(r.outcome);
    EXPECT_EQ(got, c.outcomes);
    for (const std::string& d : folders) EXPECT_FALSE(fs::exists(d));
  }
}

TEST(HookScript, MarkerPathIsSingleQuotedForSh) {
  EXPECT_EQ(ShellSingleQuote("a'b"), "'a'\\''b'");
  testutil::TempEnv env;
  // A temporary folder whose name would run commands inside double quotes.
  const fs::path dir = env.Path("t$(touch PWNED)`touch PWNED2`'q\"\\");
  fs::create_directories(dir);
  const std::string marker = (dir / "started").string();
  const std::string script = HookScript(marker, 0);
  EXPECT_THAT(script, ::testing::StartsWith("#!/bin/sh\nif [ ! -e '"));
  EXPECT_THAT(script, HasSubstr("printf '%s' '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\","
                                "\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"hkp\"}}'\n"));
  const fs::path path = env.Path("hook.sh");
  std::ofstream(path) << script;
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.args = {path.string()};
  spec.cwd = env.Path("").string();
  spec.budget = std::chrono::seconds(10);
  Result<ProcessResult> r = RunProcess(task::Background(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(env.Path("PWNED")));
  EXPECT_FALSE(fs::exists(env.Path("PWNED2")));
  EXPECT_EQ(r->out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
                    "\"permissionDecisionReason\":\"hkp\"}}");
}

TEST(ProjectSettingsAndEnv, Shapes) {
  EXPECT_EQ(ProjectSettings("/r/hook.sh", 60),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/bin/sh /r/hook.sh","timeout":60,"type":"command"}],)"
            R"("matcher":"Bash"}]}})");
  EXPECT_EQ(HkpEnv("/h", {"PATH=/bin", "Path=/x", "SECRET=1", "AWS_REGION=eu", "ANTHROPIC_API_KEY=k", "HOME=/root",
                          "CLAUDE_CODE_USE_BEDROCK=1", "CLAUDE_CODE_OTHER=1", "LANG=C"}),
            (std::vector<std::string>{"HOME=/h", "DISABLE_AUTOUPDATER=1", "PATH=/bin", "AWS_REGION=eu",
                                      "ANTHROPIC_API_KEY=k", "CLAUDE_CODE_USE_BEDROCK=1", "LANG=C"}));
}

TEST(RunProbe, UsageAndFlagErrorsExit2AndWriteNothing) {
  testutil::TempEnv env;
  const std::string out = env.Path("entry.json").string(), ev = env.Path("evidence.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "usage: tovra probe hook-timeout [--ladder 60,300,600,900] --commit SHA --out entry.json --evidence "
           "evidence.json\n"},
      {{"other"}, "usage: tovra probe hook-timeout"},
      {{"hook-timeout", "--bogus"}, "flag provided but not defined: -bogus\nUsage of probe hook-timeout:\n"},
      {{"hook-timeout", "--harness", "codex"}, "hkp: harness \"codex\" not implemented\n"},
      {{"hook-timeout", "--commit", "c", "--out", out}, "hkp: bad flags (<nil>): --commit, --out and --evidence are "
                                                        "required\n"},
      {{"hook-timeout", "--commit", "c", "--out", out, "--evidence", ev, "--ladder", "5"},
       "hkp: bad flags (ladder \"5\": rungs must be ascending integers > 5): --commit"},
      {{"hook-timeout", "--commit", "c", "--out", out, "--evidence", ev, "--negative-control", "5"},
       "hkp: bad flags (<nil>)"},
      {{"hook-timeout", "--negative-control", "x"}, "invalid value \"x\" for flag -negative-control: parse error\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(RunProbe(c.args, err), 2);
    EXPECT_THAT(err.str(), ::testing::StartsWith(c.err));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(ev));
  }
}

// A stand-in for Claude Code written as a Python program: it reads the
// project settings, runs the PreToolUse hook with /bin/sh under the given
// timeout (or without one when told to ignore it), obeys a deny, and else
// runs the tool (touches hkp-ran). It answers --version.
std::string FakeClaude(bool obey_timeout) {
  std::string py;
  py += "#!/usr/bin/env python3\n";
  py += "import json, os, signal, subprocess, sys\n";
  py += "if sys.argv[1:] == ['--version']:\n    print('2.1.3 (Claude Code)')\n    sys.exit(0)\n";
  py += "s = json.load(open('.claude/settings.json'))\n";
  py += "h = s['hooks']['PreToolUse'][0]['hooks'][0]\n";
  py += "cmd = h['command'].split(' ', 1)\n";
  py += std::string("limit = ") + (obey_timeout ? "h['timeout']" : "None") + "\n";
  py += "p = subprocess.Popen(cmd, stdout=subprocess.PIPE, start_new_session=True)\n";
  py += "denied = False\n";
  py += "try:\n";
  py += "    out, _ = p.communicate(timeout=limit)\n";
  py += "    d = json.loads(out.decode() or '{}')\n";
  py += "    denied = d.get('hookSpecificOutput', {}).get('permissionDecision') == 'deny'\n";
  py += "except subprocess.TimeoutExpired:\n";
  py += "    os.killpg(p.pid, signal.SIGKILL)\n";
  py += "    p.wait()\n";
  py += "if not denied:\n    open('hkp-ran', 'w').close()\n";
  py += "print(json.dumps({'type': 'result', 'is_error': False, 'result': 'DONE'}))\n";
  return py;
}

class ProbeE2E : public ::testing::Test {
 protected:
  void Install(bool obey) {
    const fs::path bin = env_.Path("home/.local/bin");
    fs::create_directories(bin);
    std::ofstream(bin / "claude") << FakeClaude(obey);
    ::chmod((bin / "claude").c_str(), 0755);
  }
  int Run(std::ostringstream& err) {
    return RunProbe({"hook-timeout", "--ladder", "7", "--negative-control", "6", "--commit", "c0ffee", "--out", out_,
                     "--evidence", ev_},
                    err);
  }
  testutil::TempEnv env_;
  std::string out_ = env_.Path("entry.json").string();
  std::string ev_ = env_.Path("evidence.json").string();
  void SetUp() override { env_.SetEnv("HOME", env_.Path("home").string()); }
};

TEST_F(ProbeE2E, MeasuresTheLadderAgainstAFakeClaude) {
  Install(true);
  std::ostringstream err;
  ASSERT_EQ(Run(err), 0) << err.str();
  EXPECT_EQ(err.str(), "hkp: max honoured 7 s (truncated=false)\n");
  std::ifstream e(out_);
  const std::string entry((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  EXPECT_THAT(entry, HasSubstr("\"harness\": \"claude-code\",\n  \"version\": \"2.1.3\",\n  "
                               "\"max_honoured_timeout_seconds\": 7,\n  \"ladder_seconds\": [\n    7\n  ],\n  "
                               "\"session_survived_long_hold\": true,\n  \"measured\": true,"));
  EXPECT_THAT(entry, HasSubstr("\"evidence\": \"" + ev_ + "\""));
  std::ifstream v(ev_);
  const std::string evidence((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_THAT(evidence, HasSubstr("\"schema\": \"tovra-hkp-probe-evidence-v1\""));
  EXPECT_THAT(evidence, HasSubstr("\"harness_version_raw\": \"2.1.3 (Claude Code)\""));
  EXPECT_THAT(evidence, HasSubstr("\"outcome\": \"failed_open\""));
  EXPECT_THAT(evidence, HasSubstr("\"outcome\": \"honoured\""));
  EXPECT_THAT(evidence, HasSubstr("\"verdict\": \"max honoured 7 s (truncated=false)\""));
  struct stat st {};
  ASSERT_EQ(::stat(ev_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ProbeE2E, AFakeThatIgnoresTheTimeoutFailsTheNegativeControl) {
  Install(false);
  std::ostringstream err;
  EXPECT_EQ(Run(err), 3) << err.str();
  EXPECT_EQ(err.str(),
            "hkp: negative control (timeout 6 s, hook past it) was honoured, not failed_open: the probe cannot "
            "distinguish outcomes, measurement INVALID\n");
  EXPECT_TRUE(fs::exists(ev_));
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(ProbeE2E, NoClaudeExits1AndWritesNothing) {
  std::ostringstream err;
  EXPECT_EQ(Run(err), 1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("hkp: claude: not found under "));
  EXPECT_FALSE(fs::exists(ev_));
}

TEST_F(ProbeE2E, TooSmallABudgetRunsNothing) {
  Install(true);
  std::ostringstream err;
  EXPECT_EQ(RunProbe({"hook-timeout", "--total-budget", "1m", "--commit", "c", "--out", out_, "--evidence", ev_},
                     err),
            1);
  EXPECT_EQ(err.str(), "hkp: negative control did not run: <nil>\n");
  EXPECT_TRUE(fs::exists(ev_));
}

}  // namespace
}  // namespace tovra::hookprobe
