#include "internal/hookverdict/inferred_paths.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovra::hookverdict
