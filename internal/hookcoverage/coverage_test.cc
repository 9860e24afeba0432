#include "internal/hookcoverage/coverage.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/audit/db.h"
#include "internal/hooklog/hooklog.h"
#include "internal/json/document.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hookcoverage {
namespace {

using namespace std::chrono_literals;

const Time kStart = std::chrono::system_clock::from_time_t(1'800'000'000);

class FakeProbe : public ClaudeInstallProbe {
 public:
  bool delivered = false;
  std::vector<std::string> states;
  int asked = 0;
  bool ManagedDropInDelivered() override {
    ++asked;
    return delivered;
  }
  std::vector<std::string> ProfileHookStates() override { return states; }
};

struct Rig {
  testutil::TempEnv env;
  clock::Fake clk{kStart};
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<audit::DB> db;
  std::map<std::int64_t, std::string> pid_platform;
  std::unique_ptr<Coverage> cov;
  std::vector<std::string> hook_lines;

  explicit Rig(bool with_db = true) {
    if (with_db) db = audit::Open(env.Path("tovra.db").string()).value();
    CoverageOptions o;
    o.clock = &clk;
    o.platforms = ClaudeCoveragePlatforms(probe);
    o.session_platform_of_pid = [this](std::int64_t pid) -> std::optional<std::string> {
      auto it = pid_platform.find(pid);
      if (it == pid_platform.end()) return std::nullopt;
      return it->second;
    };
    o.cloud_session_uuid = [](std::string_view s) { return "cloud-" + std::string(s); };
    o.audit_db = [this] { return db; };
    cov = std::make_unique<Coverage>(std::move(o));
    hooklog::SetSinkForTesting([this](std::string_view l) { hook_lines.emplace_back(l); });
    hooklog::ResetThrottlesForTesting(&clk);
  }
  ~Rig() {
    hooklog::SetSinkForTesting(nullptr);
    hooklog::ResetThrottlesForTesting(nullptr);
    if (db) (void)db->Close();
  }
  WireToolCall Call(std::string_view id, std::string_view tool, std::string_view platform = "claude-code") {
    WireToolCall c;
    c.event_id = std::string(id);
    c.tool_name = std::string(tool);
    c.platform = std::string(platform);
    c.from_response = true;
    c.timestamp = clk.Now().wall;
    return c;
  }
  hookwire::Event Frame(std::string_view session, std::string_view tool, std::string_view id = "",
                        std::string_view phase = "") {
    hookwire::Event e;
    e.platform = "claude-code";
    e.session_id = std::string(session);
    e.tool_name = std::string(tool);
    e.tool_use_id = std::string(id);
    e.phase = std::string(phase);
    return e;
  }
  void Uncovered(std::string_view key, int n) {
    for (int i = 0; i < n; ++i) {
      cov->ObserveWire(key, Call("", "Bash"));
      clk.Advance(1s);
    }
    clk.Advance(10s);
    cov->Sweep();
  }
  std::vector<audit::Entry> Rows() {
    db->Flush();
    return db->Recent(50);
  }
};

TEST(CoverageTest, WireObservationsThatChangeNothing) {
  Rig r;
  r.probe->delivered = true;
  WireToolCall not_response = r.Call("a", "Bash");
  not_response.from_response = false;
  r.cov->ObserveWire("k", not_response);
  r.cov->ObserveWire("", r.Call("a", "Bash"));
  r.cov->ObserveWire("k", r.Call("a", ""));
  r.cov->ObserveWire("k", r.Call("a", "Bash", "codex"));
  std::lock_guard lk(r.cov->matcher().mu());
  EXPECT_EQ(r.cov->matcher().SessionCountLocked(), 0u);
}

TEST(CoverageTest, WirePlatformFollowsTheTrackedSession) {
  Rig r;
  r.pid_platform = {{10, "claude-code"}, {11, "vscode"}, {12, "unknown"}};
  WireToolCall c = r.Call("a", "Bash", "codex");
  c.process_pid = 10;
  EXPECT_EQ(r.cov->WirePlatform(c), "claude-code");
  c.process_pid = 11;
  EXPECT_EQ(r.cov->WirePlatform(c), "codex");
  c.process_pid = 12;
  EXPECT_EQ(r.cov->WirePlatform(c), "codex");
  c.process_pid = 0;
  EXPECT_EQ(r.cov->WirePlatform(c), "codex");
}

TEST(CoverageTest, NotInstalledAndNeverSeenCountsNotExpected) {
  Rig r;
  r.Uncovered("k", 3);
  const HookCoverageHealth h = r.cov->Health();
  EXPECT_EQ(h.calls_not_expected, 3u);
  EXPECT_EQ(h.calls_uncovered, 0u);
  EXPECT_EQ(h.sessions_uncovered, 0u);
}

TEST(CoverageTest, InstalledCheckAskedAtMostOnceAMinuteAndNotOnceSeen) {
  Rig r;
  r.probe->states = {"absent", "partial"};
  r.cov->Sweep();
  r.cov->Sweep();
  EXPECT_EQ(r.probe->asked, 1);
  r.clk.Advance(61s);
  r.cov->Sweep();
  EXPECT_EQ(r.probe->asked, 2);
  r.cov->ObserveFrame(std::nullopt, r.Frame("s", "Bash", "", "post"));
  r.clk.Advance(61s);
  r.cov->Sweep();
  EXPECT_EQ(r.probe->asked, 2);
}

TEST(CoverageTest, ClaudeInstalledAndJudgedTables) {
  struct C {
    bool delivered;
    std::vector<std::string> states;
    bool want;
  };
  for (const C& c : std::vector<C>{{true, {}, true},
                                   {false, {}, false},
                                   {false, {"absent", "covered"}, true},
                                   {false, {"partial"}, true},
                                   {false, {"foreign", "absent"}, false}}) {
    EXPECT_EQ(ClaudeHookInstalled(c.delivered, c.states), c.want);
  }
  EXPECT_FALSE(ClaudeHookInstalledOnHost(nullptr));
  for (const char* t : {"Bash", "Edit", "Write", "MultiEdit", "NotebookEdit", "mcp__x__y"}) {
    EXPECT_TRUE(ClaudeHookCoverageJudges(t)) << t;
  }
  for (const char* t : {"Read", "Grep", "WebFetch", "Task", "bash", "mcp__", "mcp__a\nb", "Bash2"}) {
    EXPECT_EQ(ClaudeHookCoverageJudges(t), std::string_view(t) == "mcp__") << t;
  }
}

TEST(CoverageTest, GapOpensWithLogAndRowAndTheNextFrameClosesIt) {
  Rig r;
  r.probe->delivered = true;
  log::ResetForTesting();
  r.Uncovered("cloud-s1", 3);
  r.cov->ObserveFrame(std::nullopt, r.Frame("s1", "Bash"));
  EXPECT_EQ(r.cov->Health().open_gaps, 0);  // closed in the matcher at once
  r.cov->Sweep();                            // emitted by the sweep
  const std::vector<audit::Entry> rows = r.Rows();
  ASSERT_EQ(rows.size(), 2u);
  const audit::Entry& open = rows[0];  // oldest first
  const audit::Entry& closed = rows[1];
  EXPECT_EQ(open.server_name, "hook_coverage");
  EXPECT_EQ(open.method, "HOOK_COVERAGE_GAP_OPENED");
  EXPECT_EQ(open.verdict, "gap_opened");
  EXPECT_EQ(open.arguments_json.value_or(""),
            R"({"type":"HOOK_COVERAGE_GAP_OPENED","session_id":"cloud-s1","platform":"claude-code",)"
            R"("uncovered_calls":3,"tools":["Bash"],"window_seconds":10})");
  EXPECT_EQ(closed.method, "HOOK_COVERAGE_GAP_CLOSED");
  EXPECT_NE(closed.arguments_json.value_or("").find("\"opened_at\":\"2027-01-15T08:00:13Z\""), std::string::npos)
      << closed.arguments_json.value_or("");
  const HookCoverageHealth h = r.cov->Health();
  EXPECT_EQ(h.sessions_uncovered, 1u);
  EXPECT_EQ(h.gaps_recovered, 1u);
  EXPECT_EQ(h.calls_uncovered, 3u);
  bool warned = false, restored = false;
  for (const std::string& l : log::RecentLines(20)) {
    warned |= l.find("hook coverage gap: 3 tool call(s) seen on the wire with no hook frame within 10s "
                     "(tools=Bash) platform=claude-code session=cloud-s1") != std::string::npos;
    restored |= l.find("hook coverage restored: platform=claude-code session=cloud-s1") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(restored);
}

TEST(CoverageTest, ClosingDurationAndSafeTools) {
  Rig r;
  r.probe->delivered = true;
  log::ResetForTesting();
  const std::string nl = "Bash\nx";
  for (int i = 0; i < 3; ++i) {
    WireToolCall c = r.Call("", i == 0 ? std::string("mcp__") + std::string(300, 'a') : "Bash");
    r.cov->ObserveWire("k", c);
    r.clk.Advance(1s);
  }
  r.clk.Advance(10s);
  r.cov->Sweep();
  r.clk.Advance(2min + 5600ms);
  r.cov->ObserveFrame(std::nullopt, r.Frame("", "Edit", "zz"));  // no session key: credits nothing
  hookwire::Event f = r.Frame("ignored", "Edit");
  r.cov->ObserveFrame(std::string("k-sender"), f);  // sender's session wins over the frame's
  r.cov->Sweep();
  EXPECT_EQ(r.cov->Health().open_gaps, 1);
  // The key of "k" itself.
  {
    std::lock_guard lk(r.cov->matcher().mu());
    r.cov->matcher().ObserveFrameLocked("claude-code", true, "k", "", true, "Edit", r.clk.Now().wall);
  }
  r.cov->Sweep();
  const std::vector<audit::Entry> rows = r.Rows();
  ASSERT_EQ(rows.size(), 2u);
  const std::string body = rows[1].arguments_json.value_or("");
  EXPECT_NE(body.find("\"duration_seconds\":125"), std::string::npos) << body;
  const std::string opened = rows[0].arguments_json.value_or("");
  EXPECT_NE(opened.find("\"mcp__" + std::string(123, 'a') + "\""), std::string::npos) << opened;
  bool found = false;
  for (const std::string& l : log::RecentLines(20)) found |= l.find("resumed after 2m6s; 3 tool call(s)") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_EQ(SafeTools({nl})[0], "Bash\\nx");
}

TEST(CoverageTest, MissingAuditLogCountsRowsAndThrottlesItsLine) {
  Rig r(false);
  r.probe->delivered = true;
  for (int i = 0; i < 3; ++i) {
    r.cov->ObserveWire("a", r.Call("", "Bash"));
    r.cov->ObserveWire("b", r.Call("", "Bash"));
    r.clk.Advance(1s);
  }
  r.clk.Advance(10s);
  r.cov->Sweep();
  EXPECT_EQ(r.cov->Health().audit_rows_unwritten, 2u);
  ASSERT_EQ(r.hook_lines.size(), 1u);
  EXPECT_EQ(r.hook_lines[0], "hook coverage: audit HOOK_COVERAGE_GAP_OPENED not written: the local audit DB is not open");
  r.clk.Advance(11s);
  r.Uncovered("c", 3);
  ASSERT_EQ(r.hook_lines.size(), 2u);
  EXPECT_NE(r.hook_lines[1].find("(+1 suppressed in the last 10s)"), std::string::npos);
}

TEST(CoverageHealthTest, JSONRoundTripsAndStatusLinesByteForByte) {
  HookCoverageHealth h;
  h.platforms = {"claude-code"};
  h.sessions_uncovered = 2;
  h.open_gaps = 2;
  h.gaps_recovered = 0;
  h.calls_uncovered = 7;
  h.calls_covered = 40;
  h.calls_unmatched = 1;
  h.calls_late = 3;
  h.calls_not_expected = 4;
  h.calls_evicted = 5;
  h.audit_rows_unwritten = 6;
  h.by_platform["claude-code"] = {2, 7};
  const std::string text = MarshalHookCoverage(h);
  EXPECT_EQ(text,
            R"({"platforms":["claude-code"],"sessions_uncovered":2,"open_gaps":2,"gaps_recovered":0,)"
            R"("calls_uncovered":7,"calls_covered":40,"calls_unmatched":1,"calls_late":3,"calls_not_expected":4,)"
            R"("calls_evicted":5,"audit_rows_unwritten":6,"by_platform":{"claude-code":{"sessions_uncovered":2,)"
            R"("calls_uncovered":7}}})");
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  auto back = ParseHookCoverage(doc->Root());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  std::ostringstream out;
  PrintHookCoverage(out, h);
  EXPECT_EQ(out.str(),
            "  Hook Coverage (agent hook vs. the wire)\n"
            "    Judged:    claude-code\n"
            "    Covered:   40 wire tool call(s) had their hook frame\n"
            "    Uncovered: 7 tool call(s) seen on the wire with no hook frame: the hook lane is not covering 2 "
            "sessions\n"
            "    Gaps:      2 since boot, 2 open now, 0 recovered (the local audit log has a row for each)\n"
            "      claude-code: 2 gap(s), 7 uncovered call(s)\n"
            "    Unmatched: 1 (no frame in time, but the session's hook lane was alive: not a gap)\n"
            "    Not expected: 4 (the harness's hook has not spoken since boot and is not installed here)\n"
            "    Bounds:    5 call(s) dropped unjudged, 6 audit row(s) not written\n"
            "\n");
  HookCoverageHealth quiet;
  quiet.platforms = {"claude-code"};
  quiet.calls_uncovered = 2;
  quiet.open_gaps = 1;
  std::ostringstream q;
  PrintHookCoverage(q, quiet);
  EXPECT_EQ(q.str(),
            "  Hook Coverage (agent hook vs. the wire)\n"
            "    Judged:    claude-code\n"
            "    Covered:   0 wire tool call(s) had their hook frame\n"
            "    Uncovered: 2 tool call(s) seen on the wire with no hook frame: the hook lane is not covering this "
            "session\n"
            "\n");
  quiet.calls_uncovered = 0;
  quiet.open_gaps = 0;
  EXPECT_EQ(HookCoverageStatusSuffix(quiet), "");
}

}  // namespace
}  // namespace tovra::hookcoverage
