#include "internal/bodycodec/bodycodec.h"

#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"

namespace tovra::bodycodec {
namespace {

using ::testing::HasSubstr;

std::string Zlib(std::string_view in, bool gzip) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

class BodyCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::SetWriter(capture_);
  }
  void TearDown() override { log::ResetForTesting(); }
  std::string Logged() {
    std::string all;
    for (const auto& w : capture_->Writes()) all += w;
    return all;
  }
  std::shared_ptr<log::CaptureWriter> capture_ = std::make_shared<log::CaptureWriter>();
};

TEST_F(BodyCodec, DecodesEachCodingAndKeepsCapsAndFailuresApart) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  const std::string gz = Zlib(text, true);
  struct Case {
    std::string name, body, coding;
    std::int64_t cap;
    bool best_effort;
    std::string want;
    bool want_ok;
    std::string want_log;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"gzip", gz, "gzip", kMaxDecoded, false, text, true, ""},
      {"header trimmed, capitals, a second coding", gz, "  GZIP , br", kMaxDecoded, false, text, true, ""},
      {"deflate in its zlib wrapper", Zlib(text, false), "deflate", kMaxDecoded, false, text, true, ""},
      {"zstd", Zstd(text), "zstd", kMaxDecoded, false, text, true, ""},
      {"two gzip members", gz + Zlib("!", true), "gzip", kMaxDecoded, false, text + "!", true, ""},
      {"identity", text, "identity", kMaxDecoded, false, text, true, ""},
      {"no coding over the cap", std::string(100, 'a'), "", 10, false, std::string(10, 'a'), true,
       "decompress(identity): body exceeds 10 bytes, truncating"},
      {"br unsupported", "xx", "br", kMaxDecoded, false, "", false,
       "decompress: unknown Content-Encoding=\"br\" (body len=2) — falling back to raw"},
      {"br unsupported, best effort", "xx", "br", kMaxDecoded, true, "", false,
       "decompress-besteffort: unknown Content-Encoding=\"br\""},
      {"empty gzip body", "", "gzip", kMaxDecoded, false, "", false, "decompress(gzip): new reader:"},
      {"empty gzip body, best effort", "", "gzip", kMaxDecoded, true, "", false,
       "decompress-besteffort(gzip): new reader:"},
      {"empty zstd body", "", "zstd", kMaxDecoded, true, "", false, "decompress-besteffort(zstd): new reader:"},
      {"not gzip at all", "plain words", "gzip", kMaxDecoded, false, "", false, "decompress(gzip): new reader:"},
      {"gzip cut in the middle", gz.substr(0, gz.size() - 12), "gzip", kMaxDecoded, false, "", false,
       "decompress(gzip): read:"},
      {"gzip over the cap", gz, "gzip", 9, false, text.substr(0, 9), true,
       "decompress(gzip): body exceeds 9 bytes, truncating"},
      {"gzip over the cap, best effort", gz, "gzip", 9, true, text.substr(0, 9), true, ""},
      {"cap 0", gz, "gzip", 0, false, "", true, "body exceeds 0 bytes"},
      {"cap -1 is 0", text, "", -1, false, "", true, "decompress: maxOut=-1 is negative, clamping to 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Writes();
    log::ResetForTesting();
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
    const Decoded d = c.best_effort ? DecompressBestEffort(c.body, c.coding, c.cap) : Decompress(c.body, c.coding, c.cap);
    EXPECT_EQ(d.ok, c.want_ok);
    EXPECT_EQ(d.bytes, c.want);
    if (c.want_log.empty()) {
      EXPECT_EQ(Logged(), "");
    } else {
      EXPECT_THAT(Logged(), HasSubstr(c.want_log));
    }
  }
}

TEST_F(BodyCodec, ACutGzipStreamKeepsItsDecodedPrefixBestEffort) {
  const std::string text(200000, 'z');
  std::string gz = Zlib(text + std::string(5000, 'q'), true);
  gz.resize(gz.size() / 2);
  const Decoded d = DecompressBestEffort(gz, "gzip", kMaxDecoded);
  ASSERT_TRUE(d.ok);
  EXPECT_GT(d.bytes.size(), 0u);
  EXPECT_EQ(d.bytes, text.substr(0, d.bytes.size()));
  EXPECT_EQ(Logged(), "");
}

// A kilobyte of gzip that would expand to far more than the cap: decoding
// stops one byte past the cap instead of inflating it all.
TEST_F(BodyCodec, AGzipBombStopsAtTheCap) {
  const std::string huge(64 * 1024 * 1024, '\0');
  const std::string bomb = Zlib(huge, true);
  ASSERT_LE(bomb.size(), 70 * 1024u);
  const std::string kib_bomb = Zlib(std::string(1 << 20, '\0'), true);
  ASSERT_LE(kib_bomb.size(), 1024u + 100);
  const Decoded small = Decompress(kib_bomb, "gzip", 4096);
  EXPECT_TRUE(small.ok);
  EXPECT_EQ(small.bytes.size(), 4096u);
  const Decoded d = Decompress(bomb, "gzip", kMaxDecoded);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes.size(), static_cast<std::size_t>(kMaxDecoded));
  EXPECT_THAT(Logged(), HasSubstr("decompress(gzip): body exceeds 16777216 bytes, truncating"));
}

}  // namespace
}  // namespace tovra::bodycodec
