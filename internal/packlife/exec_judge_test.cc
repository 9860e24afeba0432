#include "internal/packlife/exec_judge.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/markers.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/packwire/pack_for_test.h"

namespace tovra::packlife {
namespace {

using packwire::testing::kTestNow;
using packwire::testing::Strings;
using packwire::testing::TestClause;
using packwire::testing::TestPack;
using packwire::testing::TestRule;

// Masks every occurrence of one value; fails closed on another.
class FakeContent final : public argvmask::ContentMasker {
 public:
  FakeContent(std::string secret, std::string unmaskable)
      : secret_(std::move(secret)), unmaskable_(std::move(unmaskable)) {}
  classify::MaskedScan ScanAndMask(std::string_view text) const override {
    classify::MaskedScan m;
    m.content = std::string(text);
    if (!unmaskable_.empty() && text.find(unmaskable_) != std::string_view::npos) {
      m.content = std::string(argvmask::kRedacted);
      m.unlocatable = 1;
      m.failed_closed = true;
      return m;
    }
    std::size_t p;
    while ((p = m.content.find(secret_)) != std::string::npos) {
      m.content.replace(p, secret_.size(), "[tovra:masked:secret:test]");
      ++m.masked;
    }
    return m;
  }

 private:
  std::string secret_;
  std::string unmaskable_;
};

const std::string kSecret = std::string("ghp_") + "Zx81" + "Qw77";
const std::string kUnmaskable = std::string("un") + "placeable";

ExecPending EntryFor(packwire::Match m, std::string key = "r1") {
  ExecPending e;
  e.id = 1;
  e.rule_key = key;
  e.pack = TestPack({TestRule(key, std::move(m))});
  e.globs = ExecConfirmRuleGlobs({}, e.pack.rules[0].match);
  return e;
}

packwire::Match Words(Strings programs, Strings args_any) {
  packwire::Match m;
  m.command_words = {TestClause(std::move(programs), std::move(args_any))};
  return m;
}

packwire::ExecIdentity Pin() {
  packwire::ExecIdentity pin;
  pin.signing_id = "com.corp.curl";
  pin.team_id = "TEAM123456";
  return pin;
}

TEST(ExecJudgeHelpers, BaseNameDashCQuoteAndClass) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/usr/bin/curl", "curl"}, {"curl", "curl"}, {"/opt/x/", "x"},
      {"a\\b", "a\\b"}};
  for (const auto& [in, want] : bases) EXPECT_EQ(ExecBaseName(in), want) << in;

  struct DashC {
    Strings argv;
    std::optional<std::string> script;
  };
  const std::vector<DashC> dash = {
      {{"bash", "-c", "x"}, "x"},          {{"bash", "-lc", "x"}, "x"},
      {{"sh", "-ec", "x"}, "x"},           {{"bash", "-o", "pipefail", "-c", "x"}, "x"},
      {{"bash", "+o", "posix", "-c", "x"}, "x"}, {{"bash", "+x", "-c", "x"}, "x"},
      {{"bash", "--norc", "-c", "x"}, "x"}, {{"bash", "-c"}, std::nullopt},
      {{"bash", "script.sh", "-c", "x"}, std::nullopt}, {{"bash", "--", "-c", "x"}, std::nullopt},
      {{"bash", "", "-c", "x"}, std::nullopt}, {{"bash", "-"}, std::nullopt},
      {{"bash"}, std::nullopt},
  };
  for (const DashC& c : dash) EXPECT_EQ(ExecShellDashCText(c.argv), c.script) << ::testing::PrintToString(c.argv);

  EXPECT_EQ(ExecShellQuoteArgv({"/usr/bin/python3", "-c", "print('hi')"}), "'python3' '-c' 'print('\\''hi'\\'')'");
  EXPECT_EQ(ExecShellQuoteArgv({}), "");

  const std::vector<std::pair<Strings, std::string_view>> classes = {
      {{"command_words:curl"}, "literal"},
      {{"command_words:curl:dyn", "script_file:a.sh"}, "script_file"},
      {{"command_words:curl:dyn"}, "dyn"},
      {{"command_words:opaque:eval"}, "opaque"},
      {{"command_words:status:partial"}, "opaque"},
      {{"tool_type:unclassified"}, "opaque"},
      {{}, "literal"},
  };
  for (const auto& [tags, want] : classes) EXPECT_EQ(MatchClassOf(tags), want) << ::testing::PrintToString(tags);
}

TEST(ExecJudgeHelpers, ArgvHashSeparatesElementsWithAZeroByte) {
  EXPECT_EQ(ExecArgvSHA256({}), crypto::SHA256Hex(""));
  EXPECT_EQ(ExecArgvSHA256({"a", "b"}), crypto::SHA256Hex(std::string("a\0b", 3)));
  EXPECT_NE(ExecArgvSHA256({"a", "b"}), ExecArgvSHA256({"a b"}));
  EXPECT_EQ(ExecArgvSHA256({"a"}).size(), 64u);
  EXPECT_TRUE(ExecArgvTruncated({"curl", "abc\xE2\x80\xA6[truncated]"}));
  EXPECT_FALSE(ExecArgvTruncated({"curl", "[truncated]"}));
}

TEST(ExecJudgeHelpers, ProgramMeetsAndRuleGlobs) {
  EXPECT_TRUE(ProgramMeets({"curl"}, "CURL"));
  EXPECT_TRUE(ProgramMeets({"py*"}, "python3"));
  EXPECT_TRUE(ProgramMeets({"Curl"}, "Curl"));
  EXPECT_FALSE(ProgramMeets({"curl"}, ""));
  EXPECT_FALSE(ProgramMeets({}, "curl"));

  packwire::Match m;
  m.command_words = {TestClause({"curl", "wget"}), TestClause({"scp"})};
  m.pipeline = {TestClause({"nc"})};
  EXPECT_EQ(ExecConfirmRuleGlobs({"scp"}, m), (Strings{"scp"}));
  EXPECT_EQ(ExecConfirmRuleGlobs({"wget", "nc"}, m), (Strings{"curl", "wget", "nc"}));
  EXPECT_EQ(ExecConfirmRuleGlobs({"ls"}, m), (Strings{"curl", "wget", "scp", "nc"}));
  EXPECT_EQ(ExecConfirmRuleGlobs({}, m), (Strings{"curl", "wget", "scp", "nc"}));
}

TEST(ExecJudgeHelpers, MaskWordsReplacesArgumentsNeverThePrograms) {
  argvmask::Masker masker(std::make_shared<FakeContent>(kSecret, kUnmaskable));
  hookwire::CommandWord w;
  w.prog = "curl";
  w.argv = {"-H", kSecret};
  hookwire::CommandWord plain;
  plain.prog = "ls";
  EXPECT_FALSE(ExecMaskWords({w}, nullptr).words);
  EXPECT_FALSE(ExecMaskWords({plain}, &masker).words);
  const MaskedWords m = ExecMaskWords({plain, w}, &masker);
  ASSERT_TRUE(m.words);
  ASSERT_EQ(m.words->size(), 2u);
  EXPECT_EQ((*m.words)[1].prog, "curl");
  EXPECT_EQ((*m.words)[1].argv, (Strings{"-H", "[tovra:masked:secret:test]"}));
  w.argv = {kUnmaskable};
  EXPECT_TRUE(ExecMaskWords({plain, w}, &masker).failed_closed);
}

struct JudgeCase {
  std::string name;
  packwire::Match match;
  Strings argv;
  packwire::ArgvIdentity identity;
  ExecVerdict want;
  std::string tool = "";
  bool with_masker = false;
};

TEST(ExecConfirmJudge, Verdicts) {
  const packwire::Match upload = Words({"curl"}, {"--upload-file"});
  packwire::Match pinned = upload;
  pinned.exec_identities = {Pin()};
  packwire::Match bash_dash_c = Words({"bash"}, {"-c"});
  packwire::Match python = Words({"python3"}, {"--upload"});
  packwire::Match tools = upload;
  tools.tools = {"Bash"};
  packwire::Match secret_arg = Words({"curl"}, {kSecret});
  const packwire::ArgvIdentity none;
  const packwire::ArgvIdentity matching{"com.corp.curl", "TEAM123456", false, ""};
  const packwire::ArgvIdentity other{"com.other", "TEAM999999", false, ""};

  const std::vector<JudgeCase> cases = {
      {"empty vector", upload, {}, none, {"unconfirmed", "argv_missing", ""}},
      {"empty first element", upload, {"", "--upload-file"}, none, {"unconfirmed", "argv_missing", ""}},
      {"truncated even when it would match", upload, {"curl", "--upload-file", "x\xE2\x80\xA6[truncated]"}, none,
       {"unconfirmed", "argv_truncated", ""}},
      {"wrapper keeps waiting", upload, {"/usr/bin/sudo", "curl", "--upload-file", "f"}, none, {}},
      {"literal", upload, {"/usr/bin/curl", "--upload-file", "f"}, none, {"exec-confirmed", "literal", "name"}},
      {"clean run of the program", upload, {"curl", "https://example.test"}, none,
       {"exec-cleared", "clean_miss", "name"}},
      {"another program", upload, {"ls", "-l"}, none, {}},
      {"tools clause cannot be judged", tools, {"curl", "--upload-file", "f"}, none,
       {"unconfirmed", "not_applicable", ""}},
      {"shell text", upload, {"/bin/bash", "-c", "curl --upload-file f"}, none,
       {"exec-confirmed", "shell_text", "name"}},
      {"shell word", bash_dash_c, {"bash", "-c", "echo hi"}, none, {"exec-confirmed", "shell_word", "name"}},
      {"shell without a hit", upload, {"bash", "-c", "echo hi"}, none, {}},
      {"inline interpreter", python, {"python3", "-c", "print(1)"}, none,
       {"unconfirmed", "interpreter_inline", "name"}},
      {"pins without any identity", pinned, {"curl", "https://example.test"}, none,
       {"unconfirmed", "identity_unavailable", "name"}},
      {"pins with a foreign identity", pinned, {"curl", "https://example.test"}, other,
       {"unconfirmed", "identity_mismatch", "name"}},
      {"pin match without a literal", pinned, {"/opt/x/renamed", "https://example.test"}, matching,
       {"exec-cleared", "clean_miss", "identity"}},
      {"pin match with the literal", pinned, {"/opt/x/renamed", "--upload-file", "f"}, matching,
       {"exec-confirmed", "literal", "identity"}},
      {"pins never take the shell-text path", pinned, {"bash", "-c", "curl --upload-file f"}, none, {}},
      {"literal through a secret storage masks", secret_arg, {"curl", kSecret}, none,
       {"unconfirmed", "matched_token_masked", ""}, "", true},
      {"literal kept after masking", upload, {"curl", "--upload-file", kSecret}, none,
       {"exec-confirmed", "literal", "name"}, "", true},
      {"literal with an unmaskable argument", upload, {"curl", "--upload-file", kUnmaskable}, none,
       {"unconfirmed", "argv_mask_failed_closed", ""}, "", true},
      {"shell text through a secret storage masks", secret_arg, {"bash", "-c", "curl " + kSecret}, none,
       {"unconfirmed", "matched_token_masked", ""}, "", true},
      {"shell text with an unmaskable argument", upload, {"bash", "-c", "curl --upload-file " + kUnmaskable}, none,
       {"unconfirmed", "argv_mask_failed_closed", ""}, "", true},
  };
  argvmask::Masker masker(std::make_shared<FakeContent>(kSecret, kUnmaskable));
  for (const JudgeCase& c : cases) {
    ExecPending e = EntryFor(c.match);
    e.tool = c.tool;
    const ExecVerdict got = ExecConfirmJudge(e, c.argv, c.with_masker ? &masker : nullptr, kTestNow, c.identity);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.outcome << "/" << got.reason << "/" << got.via;
  }
}

TEST(ExecIdentityOf, TrustedTargetElseProcessRecord) {
  ExecEvent ev;
  ev.type = "exec";
  ev.schema = 2;
  ev.kernel_time = 5;
  ev.pid = 40;
  ev.pid_version = 3;
  ev.audit_token = ExecAuditToken{40, 3};
  ev.exec_target = ExecTargetRecord{{"com.target", "TT", std::nullopt, std::string(40, '0')}, 40};
  ev.process = {"com.parent", "PP", true, "abc"};
  struct Case {
    std::string name;
    std::function<void(ExecEvent&)> edit;
    packwire::ArgvIdentity want;
  };
  const packwire::ArgvIdentity target{"com.target", "TT", false, ""};
  const packwire::ArgvIdentity process{"com.parent", "PP", true, "abc"};
  const std::vector<Case> cases = {
      {"trusted", [](ExecEvent&) {}, target},
      {"old schema", [](ExecEvent& e) { e.schema = 1; }, process},
      {"no token", [](ExecEvent& e) { e.audit_token.reset(); }, process},
      {"token of another version", [](ExecEvent& e) { e.audit_token->pid_version = 4; }, process},
      {"no kernel time", [](ExecEvent& e) { e.kernel_time = 0; }, process},
      {"target of another pid", [](ExecEvent& e) { e.exec_target->token_pid = 41; }, process},
      {"no target", [](ExecEvent& e) { e.exec_target.reset(); }, process},
      {"not an exec", [](ExecEvent& e) { e.type = "fork"; }, process},
      {"zero cdhash on the process", [](ExecEvent& e) {
         e.exec_target.reset();
         e.process.cdhash = std::string(40, '0');
       },
       packwire::ArgvIdentity{"com.parent", "PP", true, ""}},
  };
  for (const Case& c : cases) {
    ExecEvent e = ev;
    c.edit(e);
    const packwire::ArgvIdentity got = ExecIdentityOf(e);
    EXPECT_EQ(got.signing_id, c.want.signing_id) << c.name;
    EXPECT_EQ(got.team_id, c.want.team_id) << c.name;
    EXPECT_EQ(got.platform, c.want.platform) << c.name;
    EXPECT_EQ(got.cdhash, c.want.cdhash) << c.name;
  }
}

}  // namespace
}  // namespace tovra::packlife
