#include "internal/daemon/json_string_masking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra::daemon {
namespace {

// Stands in for the masker: hides every text holding "secret".
std::string HideSecret(std::string_view s) {
  return s.find("secret") == std::string_view::npos ? std::string(s) : std::string("[MASKED]");
}

std::string Nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "[";
  out += "\"secret\"";
  for (int i = 0; i < depth; ++i) out += "]";
  return out;
}

TEST(MaskJSONStrings, EachStringOnItsOwn) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"one value of several", R"({"a":"keep me","b":"my secret","n":12.50,"t":true,"z":null})",
       R"({"a":"keep me","b":"[MASKED]","n":12.50,"t":true,"z":null})"},
      {"a key", R"({"secret-key":"x"})", R"({"[MASKED]":"x"})"},
      {"arrays and objects inside", R"([{"k":["a","secret b"]},"c"])", R"([{"k":["a","[MASKED]"]},"c"])"},
      {"escapes decoded before the masker, written again", R"({"p":"a\"b","q":"\u0073ecret"})",
       R"({"p":"a\"b","q":"[MASKED]"})"},
      {"not JSON: the whole text", "rm secret.txt", "[MASKED]"},
      {"a bare string", R"("secret")", R"("[MASKED]")"},
      {"at the depth limit", Nested(kMaskJSONMaxDepth), std::string(kMaskJSONMaxDepth, '[') + "\"[MASKED]\"" +
                                                            std::string(kMaskJSONMaxDepth, ']')},
      {"deeper: the whole text", Nested(kMaskJSONMaxDepth + 1), "[MASKED]"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskJSONStrings(c.in, HideSecret), c.want) << c.name;
}

}  // namespace
}  // namespace tovra::daemon
