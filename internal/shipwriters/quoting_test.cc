// Every ship-path writer's hook command, read back from the file it writes
// (JSON, TOML or YAML) and run as the agent runs it (/bin/sh -c), reaches
// the hook program with its arguments intact for an install folder holding
// any character the shell treats specially, runs nothing else, and is
// recognised by the writer's own coverage as carrying the verdict.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/hook_word.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/paths.h"
#include "internal/shipwriters/grok_build.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/writers.h"
#include "internal/testutil/run_as.h"
#include "internal/testutil/temp_env.h"
#include "internal/yamlhooks/hooks.h"

namespace tovra::shipwriters {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// The "command" (or "bash") texts of a JSON document, at any depth.
void JsonCommands(const JNode& n, std::vector<std::string>& out) {
  if (const JObject* o = n.Object()) {
    for (const auto& [k, v] : *o) {
      if ((k == "command" || k == "bash") && v.Str() != nullptr) out.push_back(*v.Str());
      JsonCommands(v, out);
    }
  } else if (const JArray* a = n.Array()) {
    for (const JNode& e : *a) JsonCommands(e, out);
  }
}

void TomlCommands(const toml::node& n, std::vector<std::string>& out) {
  if (const toml::table* t = n.as_table()) {
    for (const auto& [k, v] : *t) {
      if (k.str() == "command" && v.is_string()) out.push_back(std::string(*v.value<std::string>()));
      TomlCommands(v, out);
    }
  } else if (const toml::array* a = n.as_array()) {
    for (const toml::node& e : *a) TomlCommands(e, out);
  }
}

struct Written {
  std::string text;
  std::vector<std::string> commands;
  bool verdict = false;  // the writer's coverage of its own text
};

class ShipQuotingTest : public ::testing::Test {
 protected:
  void TearDown() override { paths::ResetCacheForTest(); }

  std::string RunAsAgent(const std::string& command) {
    const fs::path cwd = env_.Path("cwd");
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    const fs::path out = env_.Path("argv.txt");
    fs::remove(out);
    auto run = testutil::RunAs(0, {"/bin/sh", "-c", command}, {"ARGV_OUT=" + out.string(), "PATH=/usr/bin:/bin"},
                               cwd);
    EXPECT_EQ(run.code, 0) << command << "\n" << run.err;
    for (const auto& e : fs::directory_iterator(cwd)) {
      EXPECT_EQ(e.path().filename().string().find("pwned"), std::string::npos) << command;
    }
    return fs::exists(out) ? ReadFile(out) : std::string("<hook never started>");
  }

  testutil::TempEnv env_;
};

TEST_F(ShipQuotingTest, EveryWriterUnderSh) {
  const std::vector<std::string> folders = {"Program Files", "it's",           "say \"hi\"",
                                            "$(touch pwned)", "`touch pwned`", "back\\slash \\\" x"};
  using Make = std::function<Written(const std::string& program)>;
  auto json = [](std::string text, bool verdict) {
    Written w{std::move(text), {}, verdict};
    auto doc = onboard::ParseSettingsObject(w.text);
    EXPECT_TRUE(doc.has_value()) << w.text;
    if (doc) JsonCommands(JNode(*doc), w.commands);
    return w;
  };
  auto toml_text = [](std::string text, bool verdict) {
    Written w{std::move(text), {}, verdict};
    try {
      TomlCommands(toml::parse(w.text), w.commands);
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << e.description() << "\n" << w.text;
    }
    return w;
  };
  auto fresh_json = [](const JsonMember& m, const std::string& program) {
    JObject doc;
    MergeShipGroups(m, doc, program, false);
    auto text = onboard::EncodeSettings(JNode(std::move(doc)));
    return text ? *text : std::string();
  };
  std::vector<std::pair<std::string, Make>> writers;
  for (const JsonMember* m : {&CodebuddyMember(), &QwenCodeMember(), &LettaMember(), &GrokCLIMember()}) {
    writers.emplace_back(std::string(m->key), [m, json, fresh_json](const std::string& program) {
      std::string text = fresh_json(*m, program);
      return json(text, JsonGroupsCoverage(*m, text, "linux").hook_verdict);
    });
  }
  writers.emplace_back("copilot-cli", [json](const std::string& program) {
    JObject doc;
    MergeCopilotHooks(doc, CopilotEntry(program), false);
    std::string text = onboard::EncodeSettings(JNode(std::move(doc))).value_or("");
    return json(text, CopilotCoverage(text, "linux").hook_verdict);
  });
  writers.emplace_back("openhands", [json](const std::string& program) {
    std::string text = onboard::EncodeSettings(JNode(OpenhandsShipDoc(program))).value_or("");
    return json(text, OpenhandsCoverage(text, "linux", "").hook_verdict);
  });
  writers.emplace_back("grok-build", [json](const std::string& program) {
    std::string text = GrokBuildRender(program);
    return json(text, GrokBuildCoverage(text).hook_verdict);
  });
  writers.emplace_back("kimi-code", [toml_text](const std::string& program) {
    auto merged = MergeKimiHooks("model = \"k\"\n", program, false);
    EXPECT_TRUE(merged.has_value()) << (merged ? "" : merged.error().Text());
    std::string text = merged ? merged->first : std::string();
    return toml_text(text, KimiCoverage(text, "linux").hook_verdict);
  });
  writers.emplace_back("mistral-vibe", [toml_text](const std::string& program) {
    auto merged = MergeVibeHooks("", program, false);
    EXPECT_TRUE(merged.has_value()) << (merged ? "" : merged.error().Text());
    std::string text = merged ? merged->first : std::string();
    return toml_text(text, VibeCoverage(text, "linux").hook_verdict);
  });
  writers.emplace_back("codewhale", [toml_text](const std::string& program) {
    std::string text = CodewhaleShipFile(program);
    return toml_text(text, CodewhaleCoverage(text, "linux", "").hook_verdict);
  });
  writers.emplace_back("hermes-agent", [](const std::string& program) {
    auto merged = MergeHermesHooks("", program, false);
    EXPECT_TRUE(merged.has_value()) << (merged ? "" : merged.error().Text());
    Written w{merged ? merged->first : std::string(), {}, false};
    w.verdict = HermesCoverage(w.text, "linux", "").hook_verdict;
    auto doc = yamlhooks::Parse(w.text);
    EXPECT_TRUE(doc.has_value()) << w.text;
    if (doc) {
      for (const auto& [event, items] : doc->Events()) {
        for (const auto& item : items) {
          if (!item) continue;
          auto it = item->find("command");
          if (it != item->end()) w.commands.push_back(it->second.text);
        }
      }
    }
    return w;
  });

  for (const std::string& folder : folders) {
    const fs::path program = env_.Path(folder) / "tovra-hook";
    WriteFile(program,
              "#!/bin/sh\n: > \"$ARGV_OUT\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$ARGV_OUT\"; done\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string word = divergence::HookCommandToken(program.string());
    for (const auto& [key, make] : writers) {
      Written w = make(program.string());
      EXPECT_TRUE(w.verdict) << key << " / " << folder << "\n" << w.text;
      ASSERT_FALSE(w.commands.empty()) << key << "\n" << w.text;
      for (const std::string& command : w.commands) {
        size_t at = command.find(word);
        ASSERT_NE(at, std::string::npos) << key << ": " << command;
        // The words after the program, one per line, as the program gets them.
        std::string want;
        std::string_view rest = std::string_view(command).substr(at + word.size());
        for (size_t i = 0; i < rest.size();) {
          while (i < rest.size() && rest[i] == ' ') ++i;
          size_t j = rest.find(' ', i);
          if (j == std::string_view::npos) j = rest.size();
          if (j > i) want += std::string(rest.substr(i, j - i)) + "\n";
          i = j;
        }
        EXPECT_EQ(RunAsAgent(command), want) << key << " / " << folder << ": " << command;
      }
    }
  }
}

}  // namespace
}  // namespace tovra::shipwriters
