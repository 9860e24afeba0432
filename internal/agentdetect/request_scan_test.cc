#include "internal/agentdetect/request_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra::agentdetect {
namespace {

TEST(ScanRequest, Facts) {
  struct Case {
    std::string name, body, system, model;
    std::size_t count;
    std::string latest_user;
    bool truncated;
  };
  const std::string four = R"({"model":"gpt-5","messages":[{"role":"system","content":"sys"},{"role":"user","content":"one"},)"
                           R"({"role":"assistant","content":"a"},{"Role":"user","content":[{"type":"text","text":"two"}]}]})";
  const std::vector<Case> cases = {
      {"top-level system wins", R"({"system":"top","messages":[{"role":"system","content":"inner"}]})", "top", "", 1, "",
       false},
      {"system blocks", R"({"system":[{"text":"a"},{"text":""},{"text":"b"}]})", "a\n\nb", "", 0, "", false},
      {"system first block empty", R"({"system":[{"text":""},{"text":"a"}]})", "a", "", 0, "", false},
      {"four messages", four, "sys", "gpt-5", 4, R"([{"type":"text","text":"two"}])", false},
      {"developer list", R"({"messages":[{"role":"developer","content":[{"type":"text","text":"d1"},{"text":"d2"}]}]})",
       "d1", "", 1, "", false},
      {"User is not user", R"({"messages":[{"role":"User","content":"x"}]})", "", "", 1, "", false},
      {"MODEL key", R"({"MODEL":"m"})", "", "m", 0, "", false},
      {"numeric model, modelId", R"({"model":5,"modelId":"mid"})", "", "mid", 0, "", false},
      {"model_id", R"({"model_id":"m2"})", "", "m2", 0, "", false},
      {"systemInstruction ignored", R"({"systemInstruction":{"parts":[{"text":"g"}]}})", "", "", 0, "", false},
      {"system_instruction", R"({"system_instruction":{"parts":[{"text":"g"},{"text":"h"}]}})", "g", "", 0, "", false},
      {"cut in third message", R"({"messages":[{"role":"user","content":"1"},{"role":"user","content":"2"},{"role":"us)",
       "", "", 2, R"("2")", true},
      {"cut in system", R"({"system":"You are a helpful)", "", "", 0, "", true},
      {"array body", R"([1,2])", "", "", 0, "", true},
      {"empty body", "", "", "", 0, "", false},
      {"bare number at the end", R"({"model":"m","n":12)", "", "m", 0, "", true},
      {"non-object elements", R"({"messages":["x",3,{"role":"user","content":"c"}]})", "", "", 3, R"("c")", false},
      {"escaped quote in string", R"({"system":"a \"quoted\" \\","model":"m"})", "a \"quoted\" \\", "m", 0, "", false},
  };
  for (const Case& c : cases) {
    RequestFacts f = ScanRequest(c.body);
    EXPECT_EQ(f.system_prompt, c.system) << c.name;
    EXPECT_EQ(f.model, c.model) << c.name;
    EXPECT_EQ(f.message_count, c.count) << c.name;
    EXPECT_EQ(f.latest_user_content, c.latest_user) << c.name;
    EXPECT_EQ(f.truncated, c.truncated) << c.name;
  }
  RequestFacts f = ScanRequest(four);
  EXPECT_TRUE(f.messages.starts_with("[{\"role\":\"system\""));
  EXPECT_TRUE(f.messages.ends_with("}]"));
  EXPECT_EQ(ExtractSystemPrompt(four), "sys");
}

TEST(ScanRequest, DeepAndHostileBodies) {
  // Nesting costs a counter, not the stack.
  std::string deep = R"({"messages":[)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "]}";
  RequestFacts f = ScanRequest(deep);
  EXPECT_EQ(f.message_count, 1u);
  EXPECT_FALSE(f.truncated);
  std::string deep_system = R"({"system":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(ScanRequest(deep_system).system_prompt, "");
  EXPECT_TRUE(ScanRequest(R"({"a":})").truncated);
  EXPECT_TRUE(ScanRequest(R"({"a" 1})").truncated);
}

TEST(ScanWalkers, SkipValue) {
  EXPECT_EQ(scan::SkipValue(R"(  "a\"b" x)", 0).end, 8u);
  EXPECT_TRUE(scan::SkipValue("12", 0).complete);
  EXPECT_FALSE(scan::SkipValue(",", 0).complete);
  EXPECT_FALSE(scan::SkipValue(R"({"a":[1)", 0).complete);
  EXPECT_EQ(scan::SkipValue(R"({"a":"}"} ,)", 0).end, 9u);
  EXPECT_TRUE(scan::EqualFoldASCII("RoLe", "role"));
  EXPECT_FALSE(scan::EqualFoldASCII("roles", "role"));
}

}  // namespace
}  // namespace tovra::agentdetect
