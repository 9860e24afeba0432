#include "internal/drops/reason.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/drops/class.h"
#include "internal/textutil/cut.h"

namespace tovra::drops {
namespace {

TEST(ClassTest, StringAndValid) {
  struct Case {
    int value;
    std::string_view text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0, "unclassified", false}, {1, "loss", true},         {2, "analysis", true},
      {3, "suppression", true},   {4, "truncation", true},   {5, "unclassified", false},
      {7, "unclassified", false}, {255, "unclassified", false},
  };
  for (const Case& c : cases) {
    const auto cls = static_cast<Class>(c.value);
    EXPECT_EQ(String(cls), c.text) << c.value;
    EXPECT_EQ(Valid(cls), c.valid) << c.value;
    EXPECT_EQ(fmt::format("{}", cls), c.text);
  }
}

TEST(ReasonTest, Validity) {
  EXPECT_FALSE(Reason().Valid());
  EXPECT_EQ(Reason().Layer(), "");
  EXPECT_EQ(Reason().Class(), Class::kUnclassified);
  EXPECT_TRUE(detail::MakeReason("l", "n", Class::kLoss).Valid());
  EXPECT_FALSE(detail::MakeReason("", "n", Class::kLoss).Valid());
  EXPECT_FALSE(detail::MakeReason("l", "", Class::kLoss).Valid());
  EXPECT_FALSE(detail::MakeReason("l", "n", Class::kUnclassified).Valid());
  EXPECT_FALSE(detail::MakeReason("l", "n", static_cast<Class>(7)).Valid());
}

TEST(ReasonTest, NamedKeepsShortNames) {
  const Reason base = detail::MakeReason("layer", "base", Class::kTruncation);
  const Reason same = base.Named("");
  EXPECT_EQ(same.Layer(), "layer");
  EXPECT_EQ(same.Name(), "base");
  EXPECT_EQ(same.Class(), Class::kTruncation);

  const std::string n128(128, 'q');
  const Reason r = base.Named(n128);
  EXPECT_EQ(r.Name(), n128);
  EXPECT_EQ(r.Layer(), "layer");
  EXPECT_EQ(r.Class(), Class::kTruncation);
}

TEST(ReasonTest, NamedShortensLongNames) {
  const Reason base = detail::MakeReason("layer", "base", Class::kAnalysis);
  // 116 bytes of the name, "…#", the first 8 hex digits of its SHA-256.
  EXPECT_EQ(base.Named(std::string(200, 'x')).Name(),
            std::string(116, 'x') + "\xE2\x80\xA6#aa20c23e");
  EXPECT_EQ(base.Named(std::string(129, 'x')).Name().size(), 128u);

  // A two-byte character at bytes 115..116 would be split: the cut moves to 115.
  const std::string split = std::string(115, 'a') + "\xC3\xA9" + std::string(83, 'b');
  const Reason r = base.Named(split);
  EXPECT_EQ(r.Name(), std::string(115, 'a') + "\xE2\x80\xA6#711ad0d2");
  EXPECT_EQ(r.Class(), Class::kAnalysis);
}

TEST(ReasonTest, NamedNeverExceeds128Bytes) {
  const Reason base = detail::MakeReason("l", "n", Class::kLoss);
  const std::vector<std::string> pieces = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::string name(offset, 'z');
      while (name.size() < 300) name += pieces[p];
      const std::string got(base.Named(name).Name());
      EXPECT_LE(got.size(), 128u);
      EXPECT_GE(got.size(), 125u);
      const std::size_t head = got.size() - 12;
      EXPECT_EQ(got.substr(0, head), name.substr(0, head));
      EXPECT_EQ(textutil::CutIndex(name, static_cast<std::int64_t>(head)), head);
    }
  }
}

}  // namespace
}  // namespace tovra::drops
