#include "internal/cloud/label_basename.h"

#include <gtest/gtest.h>

#include "internal/cloud/label_classes.h"

namespace tovra::cloud {
namespace {

using Faults = std::vector<std::string_view>;

TEST(LabelBasename, RewritesWhatABasenameMustNotCarry) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
    Faults faults;
  };
  const std::string nul("node\0evil", 9);
  const std::string nul_before_slash("x\0/y", 4);
  const std::vector<Case> cases = {
      {"path", "C:/Program Files/app/node", "node", {"path"}},
      {"empty", "", "", {}},
      {"backslashes pass", "C:\\Program Files\\node.exe", "C:\\Program Files\\node.exe", {}},
      {"trailing slash", "a/b/", "", {"path"}},
      {"nul", nul, "node", {"nul"}},
      {"nul before the last slash", nul_before_slash, "x", {"nul"}},
      {"lookalike slash", "a\u2215b", "a\\u2215b", {"lookalike_slash"}},
      {"astral lookalike slash", "a\U0001D23Ab", "a\\U0001d23ab", {"lookalike_slash"}},
      {"no-break space", "my\u00a0app", "my\\u00a0app", {"nonascii_space"}},
      {"right-to-left override", "a\u202Eb", "a\\u202eb", {"hidden_character"}},
      {"control", "a\tb\x01", "a\\tb\\x01", {"hidden_character"}},
      {"255 letters", std::string(255, 'n'), std::string(255, 'n'), {}},
      {"256 letters", std::string(256, 'n'), std::string(254, 'n') + "\u2026", {"over_255_utf16_units"}},
      {"escape past the limit", std::string(250, 'n') + "\u2215", std::string(250, 'n') + "\u2026",
       {"lookalike_slash", "over_255_utf16_units"}},
      {"path and lookalike", "/usr/bin/a\u2215b", "a\\u2215b", {"path", "lookalike_slash"}},
      {"invalid byte is one unit", "a\xff" "b", "a\xff" "b", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LabelBasename(c.in), c.want) << c.name;
    EXPECT_EQ(BasenameFaults(c.in), c.faults) << c.name;
    EXPECT_EQ(IsLabelBasename(c.in), c.faults.empty()) << c.name;
    EXPECT_TRUE(IsLabelBasename(LabelBasename(c.in))) << c.name;
  }
}

TEST(BoundBasenameLabels, CountsEachRewriteOncePerReason) {
  LabelTables& t = ForwarderLabelTables();
  auto count = [&](const std::string& key) { return t.BaseNameRefusedCounts()[key]; };
  auto by_reason = [&](const std::string& key, const std::string& reason) {
    return t.NameRepairedCounts()[key][reason];
  };
  TovraEvent e;
  e.labels = {{"process_name", "/usr/bin/a\u2215b"}, {"child_process", "ok"}, {"other", "/x/y"}};
  const auto before = count("process_name");
  const auto path0 = by_reason("process_name", "path");
  const auto look0 = by_reason("process_name", "lookalike_slash");
  const TovraEvent out = BoundBasenameLabels(e);
  EXPECT_EQ(out.labels.at("process_name"), "a\\u2215b");
  EXPECT_EQ(out.labels.at("child_process"), "ok");
  EXPECT_EQ(out.labels.at("other"), "/x/y");
  EXPECT_EQ(e.labels.at("process_name"), "/usr/bin/a\u2215b");
  EXPECT_EQ(count("process_name") - before, 1);
  EXPECT_EQ(by_reason("process_name", "path") - path0, 1);
  EXPECT_EQ(by_reason("process_name", "lookalike_slash") - look0, 1);
  (void)BoundBasenameLabels(e);  // counted again, not logged again
  EXPECT_EQ(count("process_name") - before, 2);
  TovraEvent none;
  EXPECT_EQ(BoundBasenameLabels(none), none);
}

}  // namespace
}  // namespace tovra::cloud
