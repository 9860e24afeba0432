#include "internal/hookverdict/inferred_paths.h"

#include <gtest/gtest.h>

#include "internal/hookverdict/daemon_sources.h"
#include "internal/packwire/eval.h"
#include "internal/packwire/pack_for_test.h"

namespace tovra::hookverdict {
namespace {

hookwire::Event Frame() {
  hookwire::Event e;
  e.tool_name = "Bash";
  e.declared_command = "cat /etc/hosts";
  e.tool_input = R"({"command":"cat /etc/hosts"})";
  e.cwd = "/work";
  return e;
}

TEST(InferredPathsFor, TheHooksListElseTheDaemonsWithOneSampleIn32) {
  InferredPathsTally t;
  EXPECT_EQ(t.Snapshot(), (std::map<std::string, std::uint64_t>{
                              {"inferred", 0}, {"nothing_to_infer", 0}, {"sample_agreed", 0}, {"sample_divergent", 0}}));
  hookwire::Event carried = Frame();
  carried.inferred_paths = {"/etc/elsewhere"};
  for (int i = 0; i < 31; ++i) EXPECT_EQ(InferredPathsFor(carried, &t), carried.inferred_paths);
  EXPECT_EQ(t.Snapshot().at("sample_divergent"), 0u);
  // The 32nd is sampled, and still returned unchanged.
  EXPECT_EQ(InferredPathsFor(carried, &t), carried.inferred_paths);
  EXPECT_EQ(t.Snapshot().at("sample_divergent"), 1u);

  hookwire::Event agreeing = Frame();
  agreeing.inferred_paths = DaemonInferredPaths(Frame());
  ASSERT_FALSE(agreeing.inferred_paths.empty());
  for (int i = 0; i < 32; ++i) (void)InferredPathsFor(agreeing, &t);
  EXPECT_EQ(t.Snapshot().at("sample_agreed"), 1u);

  // No paths carried: the daemon's inference.
  EXPECT_EQ(InferredPathsFor(Frame(), &t), DaemonInferredPaths(Frame()));
  EXPECT_EQ(t.Snapshot().at("inferred"), 1u);
  hookwire::Event input_only = Frame();
  input_only.declared_command.clear();
  input_only.tool_input = R"({"file_path":"/etc/passwd"})";
  EXPECT_FALSE(InferredPathsFor(input_only, &t).empty());
  hookwire::Event nothing = Frame();
  nothing.declared_command = "true";
  nothing.tool_input = "{}";
  EXPECT_TRUE(InferredPathsFor(nothing, &t).empty());
  EXPECT_EQ(t.Snapshot().at("nothing_to_infer"), 1u);
  // Canonical paths: nothing inferred, nothing counted.
  hookwire::Event canonical = Frame();
  canonical.canonical_paths = {"/etc/hosts"};
  EXPECT_TRUE(InferredPathsFor(canonical, &t).empty());
  EXPECT_EQ(t.Snapshot().at("inferred"), 2u);
}

// A file a command opens through a redirection reaches the pack's path rules
// from the daemon's own inference as from the hook's, resolved where the
// command runs.
TEST(InferredPathsFor, RedirectionTargetsMeetPathRules) {
  packwire::Match suffix;
  suffix.path_suffixes = {"/out.txt"};
  packwire::Match ssh;
  ssh.path_prefixes = {"~/.ssh"};
  const packwire::Pack pack =
      packwire::testing::TestPack({packwire::testing::TestRule("out", suffix), packwire::testing::TestRule("ssh", ssh)});
  struct Case {
    std::string command;
    std::vector<std::string> paths;
    std::vector<std::string> fired;
  };
  const std::vector<Case> cases = {
      {"echo hello > out.txt", {"/work/out.txt"}, {"out"}},
      {"cd ~/.ssh && echo k >> authorized_keys", {"/home/u/.ssh/authorized_keys"}, {"ssh"}},
      {"bash -c 'echo k > out.txt' 2>&1", {"/work/out.txt"}, {"out"}},
      {"echo hello > notes.txt", {"/work/notes.txt"}, {}},
      {"cat <<< out.txt", {}, {}},
  };
  for (const Case& c : cases) {
    hookwire::Event e = Frame();
    e.declared_command = c.command;
    e.tool_input = "{}";
    e.home = "/home/u";
    EXPECT_EQ(DaemonInferredPaths(e), c.paths) << c.command;
    const packwire::Event pe = PackEventOf(e, DaemonWords{}, nullptr);
    EXPECT_EQ(pe.inferred_paths, c.paths) << c.command;
    std::vector<std::string> fired;
    for (const auto& f : packwire::Evaluate(pack, pe, packwire::testing::kTestNow).findings) fired.push_back(f.rule_id);
    EXPECT_EQ(fired, c.fired) << c.command;
  }
}

}  // namespace
}  // namespace tovra::hookverdict
