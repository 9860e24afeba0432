#include "internal/otelrecv/otlp_codec.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "internal/otelrecv/receiver.h"

namespace tovra::otelrecv {
namespace {

std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(OTLPCodecTest, Encodings) {
  const std::vector<std::pair<std::string, Encoding>> cases = {
      {"application/x-protobuf", Encoding::kProtobuf},
      {"application/json", Encoding::kJSON},
      {"application/json; charset=utf-8", Encoding::kJSON},
      {"Application/JSON", Encoding::kJSON},
      {"text/plain", Encoding::kUnsupported},
      {"", Encoding::kUnsupported},
      {"json", Encoding::kUnsupported},
  };
  for (const auto& [ct, want] : cases) EXPECT_EQ(EncodingOf(ct), want) << ct;
}

TEST(OTLPCodecTest, Codings) {
  const std::vector<std::pair<std::string, Coding>> cases = {
      {"", Coding::kIdentity},           {"identity", Coding::kIdentity},  {"identity, gzip", Coding::kGzip},
      {"GZIP", Coding::kGzip},           {"x-gzip", Coding::kGzip},        {"gzip, gzip", Coding::kUnsupported},
      {"br", Coding::kUnsupported},      {"deflate", Coding::kUnsupported}, {" , identity ,", Coding::kIdentity},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(CodingOf(v), want) << v;
}

TEST(OTLPCodecTest, GunzipBoundedAtTheLimit) {
  constexpr std::size_t kLimit = 33554432;
  const std::string exact(kLimit, 'a');
  auto ok = GunzipBounded(Gzip(exact), kLimit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kLimit);
  auto over = GunzipBounded(Gzip(exact + "a"), kLimit);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kErrInflatesPastLimit));
  // Concatenated members read as one stream.
  auto two = GunzipBounded(Gzip("ab") + Gzip("cd"), kLimit);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "abcd");
  std::string torn = Gzip("hello world");
  torn.resize(torn.size() - 6);
  EXPECT_FALSE(GunzipBounded(torn, kLimit));
  std::string bad_crc = Gzip("hello world");
  bad_crc[bad_crc.size() - 6] ^= 1;
  EXPECT_FALSE(GunzipBounded(bad_crc, kLimit));
  EXPECT_FALSE(GunzipBounded("not gzip", kLimit));
}

TEST(OTLPCodecTest, LoneSurrogates) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\ud83d")", R"("\ufffd")"},
      {R"("\ude00")", R"("\ufffd")"},
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
      {R"("\\ud83d")", R"("\\ud83d")"},
      {R"("\uD83Dx")", R"("\ufffdx")"},
      {R"("plain")", R"("plain")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ReplaceLoneSurrogates(in), want) << in;
}

TEST(OTLPCodecTest, HexIDsBecomeBase64) {
  EXPECT_EQ(RewriteHexIDs(R"({"traceId":"0102","spanId" : "ff","other":"0102"})"),
            R"({"traceId":"AQI=","spanId" : "/w==","other":"0102"})");
  EXPECT_EQ(RewriteHexIDs(R"({"traceId":"xyz"})"), R"({"traceId":"xyz"})");
}

TEST(OTLPCodecTest, JSONDecodesWithUnknownFieldsAndHexIDs) {
  otlp_collector_trace::ExportTraceServiceRequest req;
  const std::string body =
      R"({"resourceSpans":[{"unknownField":1,"scopeSpans":[{"spans":[{"name":"s","traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174","startTimeUnixNano":"5"}]}]}]})";
  ASSERT_TRUE(Unmarshal(Encoding::kJSON, body, req));
  const auto& sp = req.resource_spans(0).scope_spans(0).spans(0);
  EXPECT_EQ(sp.trace_id().size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(sp.trace_id()[0]), 0x5bu);
  EXPECT_EQ(sp.start_time_unix_nano(), 5u);
  EXPECT_FALSE(Unmarshal(Encoding::kJSON, "", req));
  EXPECT_TRUE(Unmarshal(Encoding::kJSON, "{}", req));
  EXPECT_TRUE(Unmarshal(Encoding::kProtobuf, "", req));
}

// Attribute values nested past the recursion limit never reach a walker:
// both decoders refuse the body.
TEST(OTLPCodecTest, NestingPastTheLimitDoesNotDecode) {
  const auto nested_json = [](int depth) {
    std::string v = R"({"stringValue":"x"})";
    for (int i = 0; i < depth; ++i) v = R"({"arrayValue":{"values":[)" + v + "]}}";
    return R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":)" + v + "}]}]}]}";
  };
  otlp_collector_logs::ExportLogsServiceRequest req;
  EXPECT_TRUE(Unmarshal(Encoding::kJSON, nested_json(10), req));
  EXPECT_FALSE(Unmarshal(Encoding::kJSON, nested_json(200), req));

  otlp_collector_logs::ExportLogsServiceRequest deep;
  auto* v = deep.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body();
  for (int i = 0; i < 200; ++i) v = v->mutable_array_value()->add_values();
  v->set_string_value("x");
  std::string bytes;
  ASSERT_TRUE(deep.SerializeToString(&bytes));
  EXPECT_FALSE(Unmarshal(Encoding::kProtobuf, bytes, req));
}

TEST(OTLPCodecTest, PartialSuccessInJSON) {
  otlp_collector_logs::ExportLogsServiceResponse resp;
  resp.mutable_partial_success()->set_rejected_log_records(3);
  resp.mutable_partial_success()->set_error_message("m");
  EXPECT_EQ(*Marshal(Encoding::kJSON, resp), R"({"partialSuccess":{"rejectedLogRecords":"3","errorMessage":"m"}})");
}

}  // namespace
}  // namespace tovra::otelrecv
