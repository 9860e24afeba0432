#include "internal/classify/chunks.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra::classify {
namespace {

TEST(ChunksTest, TokenRunEnd) {
  std::string b64(200, 'A');
  struct Case {
    std::string name;
    std::string text;
    std::size_t cut;
    std::size_t want;
  };
  std::string long_run(70'000, 'x');
  std::vector<Case> cases = {
      {"between a space and a letter", "abc def", 4, 4},
      {"inside a base64 run", "key: " + b64 + " tail", 105, 205},
      {"run of 70,000 token bytes", long_run, 35'000, 35'000},
      {"right after a backslash before n", "abc\\ndef", 4, 4},
      {"forward walk stops before \\n", "abc" + std::string("def\\nghi"), 2, 6},
      {"slashes, dots and escapes belong", "a ab/c.d_e-f=g\\/h end", 5, 17},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRunEnd(c.text, c.cut), c.want) << c.name;
}

// A text with a private-key header whose opening dashes begin `before`
// bytes before the chunk end at 40,000, and its footer `after` bytes past it.
struct KeyText {
  std::string text;
  std::size_t footer_end;
};
KeyText WithKey(std::size_t before, std::size_t after, std::string_view header = "-----BEGIN OPENSSH PRIVATE KEY-----") {
  const std::size_t end = 40'000;
  std::string text(end - before, ' ');
  text += header;
  text += std::string(end + after - text.size(), ' ');
  std::string footer = "\n-----END OPENSSH PRIVATE KEY-----";
  text += footer;
  std::size_t footer_end = text.size();
  text += std::string(100'000, ' ');
  return {text, footer_end};
}

TEST(ChunksTest, PrivateKeyEnd) {
  struct Case {
    std::string name;
    KeyText k;
    bool moves;
  };
  std::vector<Case> cases = {
      {"header 5,000 before, footer 3,000 after", WithKey(5'000, 3'000), true},
      {"header 4,000 before: the next chunk holds it", WithKey(4'000, 3'000), false},
      {"footer beyond 65,536 past the end", WithKey(5'000, 70'000), false},
      {"PGP private key block", WithKey(5'000, 3'000, "-----BEGIN PGP PRIVATE KEY BLOCK-----"), true},
      {"public key", WithKey(5'000, 3'000, "-----BEGIN PUBLIC KEY-----"), false},
      {"certificate", WithKey(5'000, 3'000, "-----BEGIN CERTIFICATE-----"), false},
  };
  for (const Case& c : cases) {
    std::size_t got = PrivateKeyEnd(c.k.text, 0, 40'000);
    // The footer's first five closing dashes end it: the text stops there.
    std::size_t want = c.moves ? c.k.footer_end : 40'000;
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(SecretChunkEnd(c.k.text, 0, 40'000), want) << c.name;
  }
}

TEST(ChunksTest, HeaderAndFooterForms) {
  struct Case {
    std::string text;
    long want;
  };
  // Positions right after "BEGIN".
  std::vector<Case> headers = {
      {"BEGIN RSA PRIVATE KEY-----", 26},
      {"BEGIN EC PRIVATE KEY-----x", 25},
      {"BEGIN PRIVATE KEY-----", 22},
      {"BEGIN PGP PRIVATE KEY BLOCK-----", 32},
      {"BEGIN PUBLIC KEY-----", -1},
      {"BEGIN RSA PRIVATE KEY", -1},
      {"BEGIN RSA.PRIVATE KEY-----", -1},
  };
  for (const Case& c : headers) EXPECT_EQ(PrivateKeyHeaderEnd(c.text, 5), c.want) << c.text;
  std::vector<Case> footers = {
      {"abc-----END RSA PRIVATE KEY-----", 32},
      {"-----END PGP PRIVATE KEY BLOCK-----", 35},
      {"stuff-----no end here-----", -1},
  };
  for (const Case& c : footers) EXPECT_EQ(PrivateKeyFooterEnd(c.text, 0, c.text.size()), c.want) << c.text;
}

TEST(ChunksTest, EndAtOrBeyondTheTextIsKept) {
  std::string t(100, 'a');
  EXPECT_EQ(SecretChunkEnd(t, 0, 100), 100u);
  EXPECT_EQ(SecretChunkEnd(t, 0, 150), 150u);
  EXPECT_EQ(SecretChunkEnd(t, 0, 50), 100u);
}

TEST(ChunksTest, RunesPast) {
  std::string t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFFz";
  EXPECT_EQ(RunesPast(t, 0, 1), 1u);
  EXPECT_EQ(RunesPast(t, 0, 2), 3u);
  EXPECT_EQ(RunesPast(t, 0, 3), 6u);
  EXPECT_EQ(RunesPast(t, 0, 4), 10u);
  EXPECT_EQ(RunesPast(t, 0, 5), 11u);  // an invalid byte is one code point
  EXPECT_EQ(RunesPast(t, 0, 99), t.size());
}

}  // namespace
}  // namespace tovra::classify
