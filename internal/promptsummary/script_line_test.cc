#include "internal/promptsummary/script_line.h"

#include <gtest/gtest.h>

namespace tovra::promptsummary {
namespace {

TEST(ScriptReadLine, Table) {
  const std::string digest = "0123456789abcdef";
  const std::string tail = "; read at hook time, sha256 0123456789ab; the file may change before it runs.";
  struct Case {
    std::string name;
    ScriptReadInput in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"line known", {"deploy.sh", 12, "rm -rf build", digest, "read", true},
       "line 12 of deploy.sh runs rm -rf build" + tail},
      {"line not derived", {"deploy.sh", 0, "rm -rf build", digest, "read", true},
       "deploy.sh runs rm -rf build (line not derived)" + tail},
      {"short digest left out", {"deploy.sh", 1, "x", "0123", "read", true},
       "line 1 of deploy.sh runs x; read at hook time; the file may change before it runs."},
      {"non-hex digest left out", {"deploy.sh", 1, "x", "0123456789ag", "read", true},
       "line 1 of deploy.sh runs x; read at hook time; the file may change before it runs."},
      {"upper-case digest lowered", {"a", 1, "x", "0123456789AB", "read", true},
       "line 1 of a runs x; read at hook time, sha256 0123456789ab; the file may change before it runs."},
      {"fallback phrases", {"", 0, "", digest, "read", true},
       "the script file runs a matched command (line not derived)" + tail},
      {"read not applied", {"a", 1, "x", "", "read", false}, ""},
      {"no reason", {"a", 1, "x", "", "", false}, ""},
      {"reason word", {"a", 1, "x", "", "budget_at_judge", false}, "contents not read: budget_at_judge"},
      {"reason punctuation removed", {"a", 1, "x", "", "unsupported os!", false}, "contents not read: unsupportedos"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptReadLine(&c.in, nullptr), c.want) << c.name;
  EXPECT_EQ(ScriptReadLine(nullptr, nullptr), "");
}

TEST(ScriptReadLine, LongWordsCutAtACharacterBoundary) {
  ScriptReadInput in{"a", 1, std::string(159, 'x') + "\u00e9\u00e9", "", "read", true};
  const std::string line = ScriptReadLine(&in, nullptr);
  EXPECT_NE(line.find(std::string(159, 'x') + ";"), std::string::npos);  // the split é is dropped whole
  EXPECT_EQ(CutBytes("a\u00e9", 2), "a");
}

}  // namespace
}  // namespace tovra::promptsummary
