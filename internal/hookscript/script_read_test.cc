#include "internal/hookscript/script_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/shellwords/parse.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hookscript {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ModeFromFile, ModesAndRefusals) {
  testutil::TempEnv env;
  struct Case {
    const char* name;
    std::string yaml;
    std::string mode;
    std::string error;  // empty: none
  };
  const std::vector<Case> cases = {
      {"no key", "log_level: info\n", "off", ""},
      {"shadow", "script_read:\n  mode: shadow\n", "shadow", ""},
      {"raise beside unknown keys", "whatever: 1\nscript_read:\n  mode: raise\n  extra: x\n", "raise", ""},
      {"capitals refused", "script_read:\n  mode: Raise\n", "", "script_read.mode: \"Raise\" is not off|shadow|raise"},
      {"a long value is not shown", "script_read:\n  mode: definitely-not\n", "",
       "script_read.mode: \"<14 bytes, not shown>\" is not off|shadow|raise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = env.Path("config.yaml");
    testutil::WriteFile(path, c.yaml);
    Result<std::string> m = ModeFromFile(path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(*m, c.mode);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
  EXPECT_EQ(*ModeFromFile(env.Path("missing.yaml").string()), "off");
  // A link is not followed.
  testutil::WriteFile(env.Path("real.yaml"), "script_read:\n  mode: raise\n");
  std::filesystem::create_symlink(env.Path("real.yaml"), env.Path("link.yaml"));
  EXPECT_FALSE(ModeFromFile(env.Path("link.yaml").string()));
}

hookwire::Event ScriptRun(std::string command, std::string tool_use_id) {
  hookwire::Event e;
  e.tool_name = "Bash";
  e.declared_command = command;
  e.tool_use_id = std::move(tool_use_id);
  e.session_id = "s";
  e.parent_pid = 42;
  return e;
}

std::vector<hookwire::CommandWord> Words(const std::string& command) {
  return shellwords::Parse(command, {.fold_case = true, .on_calling_thread = true}).words;
}

TEST(ScriptRead, RowsInARealLedgerAndTheEffectBeforeAndAfterItsRow) {
  testutil::TempEnv env;
  auto store = execconfirm::OpenExecConfirmStore(env.Path("data").string());
  ASSERT_TRUE(store) << store.error().Text();
  auto sr = std::make_shared<ScriptRead>("raise", *store, (*store)->Path(),
                                         [](const hookwire::Event&) { return std::string("cloud-s"); });
  // No script: nothing starts.
  EXPECT_FALSE(sr->Start(ScriptRun("ls -la", "t0"), true, Words("ls -la")));
  EXPECT_FALSE(sr->Start(ScriptRun("bash run.sh", "t0"), false, Words("bash run.sh")));
  hookwire::Event post = ScriptRun("bash run.sh", "t0");
  post.phase = "post";
  EXPECT_FALSE(sr->Start(post, true, Words("bash run.sh")));

  const hookwire::Event literal = ScriptRun("bash run.sh", "t1");
  auto h = sr->Start(literal, true, Words("bash run.sh"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Result(), "unsupported_os");
  auto applied = sr->Apply(h, literal);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->reason, "unsupported_os");
  EXPECT_FALSE(applied->applied);

  const hookwire::Event dynamic = ScriptRun("bash $SCRIPT", "t2");
  auto d = sr->Start(dynamic, true, Words("bash $SCRIPT"));
  ASSERT_TRUE(d);
  // The same tool-use id again: one duplicate.
  auto again = sr->Start(literal, true, Words("bash run.sh"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(sr->WaitIdle(5s));
  // An effect set after the row is filed by an update.
  execconfirm::ScriptReadEffect late;
  late.withheld = "budget_at_judge";
  sr->SetEffect(d, dynamic, late);
  ASSERT_TRUE(sr->WaitIdle(5s));

  const Tally t = sr->TallySnapshot();
  EXPECT_EQ(t.reasons.at("unsupported_os"), 2u);
  EXPECT_EQ(t.reasons.at("not_literal"), 1u);
  EXPECT_EQ(t.rows_written, 2u);
  EXPECT_EQ(t.rows_duplicate, 1u);
  EXPECT_EQ(*(*store)->RowCountOfKind("script_read"), 2);
  bool saw_late = false;
  for (std::int64_t id = 1; id <= 3; ++id) {
    auto row = (*store)->GetScriptRead(id);
    if (!row) continue;
    EXPECT_EQ(row->session_uuid, "cloud-s");
    EXPECT_EQ(row->expires_at - row->created_at, kRetention);
    if (row->hook_anchor == "t2") {
      EXPECT_EQ(row->reason, "not_literal");
      saw_late = row->withheld == "budget_at_judge";
    }
  }
  EXPECT_TRUE(saw_late);
  EXPECT_THAT(sr->HealthJSON(), HasSubstr(R"("mode":"raise","raise_effect":"partial: raises on session-written files only")"));
  EXPECT_THAT(sr->HealthJSON(), HasSubstr(R"("rows_written":2,"row_errors":0,"rows_duplicate":1,"ledger":")"));
  sr->SetMode("shadow");
  EXPECT_FALSE(sr->Apply(h, literal));
  (void)(*store)->Close();
}

TEST(ScriptRead, OffHealthAndSessionWrites) {
  auto off = std::make_shared<ScriptRead>("off", nullptr, "", nullptr);
  const std::string health = off->HealthJSON();
  EXPECT_THAT(health, HasSubstr(R"("mode":"off","raise_effect":"off","reasons":{"read":0,)"));
  EXPECT_THAT(health, HasSubstr(R"("unsupported_os":0})"));
  EXPECT_THAT(health, ::testing::Not(HasSubstr("ledger")));
  EXPECT_THAT(health, HasSubstr(R"("session_written_sessions":0)"));
  hookwire::Event w;
  w.tool_name = "Write";
  off->ObserveWrite(w, "s", {"/w/a"});
  EXPECT_EQ(off->writes().SessionCount(), 0u);

  SessionWrites sw;
  for (std::size_t i = 0; i <= SessionWrites::kMaxSessions; ++i) sw.Note("s" + std::to_string(i), "/p");
  EXPECT_EQ(sw.SessionCount(), SessionWrites::kMaxSessions);
  EXPECT_FALSE(sw.Has("s0", "/p"));
  sw.Note("s1", "/p");  // s1 becomes the most recent
  sw.Note("new", "/p");
  EXPECT_TRUE(sw.Has("s1", "/p"));
  EXPECT_FALSE(sw.Has("s2", "/p"));
  for (std::size_t i = 0; i <= SessionWrites::kMaxPaths; ++i) sw.Note("new", "/p" + std::to_string(i));
  EXPECT_FALSE(sw.Has("new", "/p"));
  EXPECT_TRUE(sw.Has("new", "/p1"));
  EXPECT_TRUE(sw.Has("s1", "/p"));

  hookwire::Event write;
  write.tool_name = "Write";
  write.tool_input = R"({"file_path":"/w/out.sh","content":"echo"})";
  write.cwd = "/w";
  EXPECT_EQ(SessionWrittenPaths(write, ""), std::vector<std::string>{"/w/out.sh"});
  write.tool_input = "[1]";
  EXPECT_TRUE(SessionWrittenPaths(write, "").empty());
}

}  // namespace
}  // namespace tovra::hookscript
