#include "pkg/hookwire/frame.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "pkg/hookwire/address.h"
#include "pkg/hookwire/test_streams.h"

namespace tovra::hookwire {
namespace {

using testing::StringReader;
using testing::StringWriter;

std::string Frame(std::string_view body) { return FrameHeader(body.size()) + std::string(body); }

TEST(Frame, HeaderIsBigEndian) {
  EXPECT_EQ(FrameHeader(1), std::string("\0\0\0\1", 4));
  EXPECT_EQ(FrameHeader(0x01020304), "\x01\x02\x03\x04");
  EXPECT_EQ(FrameHeader(1048576), std::string("\0\x10\0\0", 4));
}

TEST(Frame, WriteLimits) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {1, true}, {1048576, true}, {1048577, false}}) {
    StringWriter w;
    const std::string body(c.size, 'x');
    auto st = WriteFrame(w, body);
    EXPECT_EQ(st.has_value(), c.ok) << c.size;
    if (c.ok) {
      ASSERT_EQ(w.writes.size(), 2u);  // header, then body
      EXPECT_EQ(w.writes[0], FrameHeader(c.size));
      EXPECT_EQ(w.writes[1], body);
    } else {
      EXPECT_TRUE(w.writes.empty());
      EXPECT_EQ(st.error().Text(), "hookwire: bad frame length " + std::to_string(c.size));
    }
  }
}

TEST(Frame, WriteErrorsNameTheStep) {
  StringWriter w;
  w.fail_at = 0;
  EXPECT_EQ(WriteFrame(w, "{}").error().Text(), "write frame header: boom");
  StringWriter w2;
  w2.fail_at = 1;
  EXPECT_EQ(WriteFrame(w2, "{}").error().Text(), "write frame body: boom");
}

TEST(Frame, ReadLimitsAndErrors) {
  {
    StringReader r(Frame(std::string(1048576, 'a')), 4096);
    auto got = ReadFrame(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 1048576u);
  }
  {
    StringReader r(Frame("x") + "tail");
    EXPECT_EQ(*ReadFrame(r), "x");
    EXPECT_EQ(r.consumed(), 5u);  // the reply on the same stream stays unread
  }
  struct Bad {
    std::string bytes;
    const Sentinel* sentinel;
    std::string text;
    std::size_t consumed;
  };
  const std::vector<Bad> cases = {
      {"", &kErrNoEventFrame, "hookwire: no event frame: EOF", 0},
      {std::string("\0\0", 2), &kErrNoEventFrame, "hookwire: no event frame: unexpected EOF", 2},
      {std::string("\0\0\0\0", 4), &kErrBadFrameLength, "bad frame length 0", 4},
      {FrameHeader(1048577) + "xxxx", &kErrBadFrameLength, "bad frame length 1048577", 4},
      {std::string("\xff\xff\xff\xff", 4), &kErrBadFrameLength, "bad frame length 4294967295", 4},
      {FrameHeader(10) + "abc", &kErrReadFrameBody, "read frame body: unexpected EOF", 7},
      {FrameHeader(10), &kErrReadFrameBody, "read frame body: EOF", 4},
  };
  for (const auto& c : cases) {
    StringReader r(c.bytes);
    auto got = ReadFrame(r);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(Is(got.error(), *c.sentinel)) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(r.consumed(), c.consumed) << c.text;
  }
  StringReader r(FrameHeader(10) + "abc");
  auto got = ReadFrame(r);
  ASSERT_NE(As<BodyReadCause>(got.error()), nullptr);
  EXPECT_TRUE(Is(As<BodyReadCause>(got.error())->cause, kErrUnexpectedEOF));
}

TEST(Frame, HeaderReadFailureKeepsOnlyTheSentinel) {
  StringReader r("");
  r.fail_with = Error::FromCode(std::make_error_code(std::errc::timed_out), "hookpipe: read deadline exceeded");
  auto got = ReadFrame(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrNoEventFrame));
  EXPECT_EQ(got.error().Text(), "hookwire: no event frame: hookpipe: read deadline exceeded");
}

// Hands out the header and `sent` body bytes of a frame announcing
// `announced` bytes, then fails as a stalled peer's read deadline would;
// remembers the largest buffer it was asked to fill.
class StallingReader : public ByteReader {
 public:
  StallingReader(std::size_t announced, std::size_t sent) : data_(FrameHeader(announced) + std::string(sent, 'b')) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    largest = std::max(largest, buf.size());
    if (pos_ == data_.size()) return Fail(Error::FromCode(std::make_error_code(std::errc::timed_out), "stalled"));
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::size_t largest = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(Frame, AnnouncedLengthAloneAllocatesLittle) {
  // The buffer grows with what arrives: at most twice the bytes received,
  // never the announced megabyte up front.
  for (std::size_t sent : {std::size_t{0}, std::size_t{10}, std::size_t{5000}, std::size_t{100000}}) {
    StallingReader r(kEventFrameLimit, sent);
    auto got = ReadFrame(r);
    ASSERT_FALSE(got.has_value()) << sent;
    EXPECT_TRUE(Is(got.error(), kErrReadFrameBody)) << sent;
    EXPECT_LE(r.largest, std::max(kFrameBodyFirstChunk, sent)) << sent;
  }
}

TEST(Frame, LargeFramesArriveWholeWhateverTheChunking) {
  struct Case {
    std::size_t size;
    std::size_t chunk;
  };
  for (const Case& c : std::vector<Case>{{1, 1},
                                         {4095, 7},
                                         {kFrameBodyFirstChunk, 4096},
                                         {kFrameBodyFirstChunk + 1, 3},
                                         {300000, 1000},
                                         {kEventFrameLimit, 65536},
                                         {kEventFrameLimit, 1 << 30}}) {
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
    StringReader r(Frame(body) + "reply", c.chunk);
    auto got = ReadFrame(r);
    ASSERT_TRUE(got.has_value()) << c.size << "/" << c.chunk << ": " << got.error().Text();
    EXPECT_EQ(*got, body) << c.size << "/" << c.chunk;
    EXPECT_EQ(r.consumed(), 4 + c.size) << "nothing past the frame is read";
  }
}

TEST(Frame, BodiesCutAnywhereStillFail) {
  // Cut before, at and after the buffer's first growth.
  for (std::size_t sent : {std::size_t{0}, std::size_t{1}, kFrameBodyFirstChunk - 1, kFrameBodyFirstChunk,
                           kFrameBodyFirstChunk + 1, 3 * kFrameBodyFirstChunk, kEventFrameLimit - 1}) {
    StringReader r(FrameHeader(kEventFrameLimit) + std::string(sent, 'z'), 1500);
    auto got = ReadFrame(r);
    ASSERT_FALSE(got.has_value()) << sent;
    EXPECT_TRUE(Is(got.error(), kErrReadFrameBody)) << sent;
    EXPECT_EQ(got.error().Text(), sent == 0 ? "read frame body: EOF" : "read frame body: unexpected EOF") << sent;
    ASSERT_NE(As<BodyReadCause>(got.error()), nullptr);
    EXPECT_TRUE(Is(As<BodyReadCause>(got.error())->cause, sent == 0 ? kErrEOF : kErrUnexpectedEOF)) << sent;
  }
}

TEST(Frame, HeaderGateCanRefuseTheFrame) {
  struct Gate : HeaderGate {
    Status answer;
    int calls = 0;
    Status HeaderArrived() override {
      ++calls;
      return answer;
    }
  };
  {
    Gate g;
    g.answer = Fail("taken");
    StringReader r(Frame("{}"));
    auto got = ReadFrame(r, &g);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kErrNoEventFrame));
    EXPECT_EQ(got.error().Text(), "hookwire: no event frame: taken");
    EXPECT_EQ(r.consumed(), 4u) << "the body is not read";
    EXPECT_EQ(g.calls, 1);
  }
  {
    Gate g;
    StringReader r(Frame("{}"));
    EXPECT_EQ(*ReadFrame(r, &g), "{}");
    EXPECT_EQ(g.calls, 1);
  }
  {
    // A header that never arrived in full is not announced.
    Gate g;
    StringReader r(std::string("\0\0", 2));
    EXPECT_FALSE(ReadFrame(r, &g).has_value());
    EXPECT_EQ(g.calls, 0);
  }
}

// A verdict whose encoding is exactly n bytes (n well above the fixed part).
Verdict VerdictOfSize(std::size_t n) {
  Verdict v = Allow();
  v.message = "x";
  const std::size_t base = MarshalVerdict(v)->size() - 1;
  v.message = std::string(n - base, 'm');
  EXPECT_EQ(MarshalVerdict(v)->size(), n);
  return v;
}

TEST(Frame, VerdictAtAndOverTheLimit) {
  {
    StringWriter w;
    const Verdict v = VerdictOfSize(65536);
    ASSERT_TRUE(WriteVerdict(w, v));
    StringReader r(w.All());
    auto got = ReadVerdict(r);
    ASSERT_FALSE(got.err.has_value());
    EXPECT_EQ(got.verdict, v);
  }
  {
    StringWriter w;
    Verdict v = VerdictOfSize(65537);
    v.mode = "enforce";
    v.decision = "deny";
    ASSERT_EQ(MarshalVerdict(v)->size(), 65537u);
    auto st = WriteVerdict(w, v);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), kErrVerdictTruncated));
    EXPECT_EQ(w.All(), Frame(R"({"version":1,"mode":"enforce","decision":"deny"})"));
  }
}

TEST(Frame, VerdictVersionNormalising) {
  StringWriter w;
  Verdict v;
  v.mode = "enforce";
  v.decision = "deny";
  ASSERT_TRUE(WriteVerdict(w, v));
  EXPECT_EQ(w.All(), Frame(R"({"version":1,"mode":"enforce","decision":"deny"})"));
  StringWriter w2;
  v.version = 2;
  ASSERT_TRUE(WriteVerdict(w2, v));
  StringReader r(w2.All());
  auto got = ReadVerdict(r);
  EXPECT_EQ(got.verdict.version, 2);
  EXPECT_FALSE(got.verdict.ShouldBlock());
}

TEST(Frame, ReadVerdictFailuresFailOpen) {
  struct Case {
    std::string bytes;
    const Sentinel* sentinel;  // nullptr: text only
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", &kErrNoVerdictFrame, "hookwire: no verdict frame"},
      {std::string("\0\0", 2), &kErrNoVerdictFrame, "hookwire: no verdict frame"},
      {std::string("\0\0\0\0", 4), &kErrBadVerdictFrameLength, "hookwire: bad verdict frame length 0"},
      {FrameHeader(65537), &kErrBadVerdictFrameLength, "hookwire: bad verdict frame length 65537"},
      {FrameHeader(5) + "{", nullptr, "read verdict body: unexpected EOF"},
      {Frame("{\"version\":"), nullptr, "unmarshal verdict: unexpected end of JSON input"},
      {Frame(R"({"version":"1"})"), nullptr,
       "unmarshal verdict: json: cannot decode string into the field Verdict.version of type integer"},
  };
  for (const auto& c : cases) {
    StringReader r(c.bytes);
    auto got = ReadVerdict(r);
    ASSERT_TRUE(got.err.has_value()) << c.text;
    EXPECT_EQ(got.err->Text(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(Is(*got.err, *c.sentinel)) << c.text;
    }
    EXPECT_EQ(got.verdict, Allow()) << c.text;
  }
  StringReader r("");
  r.fail_with = Error::FromCode(std::make_error_code(std::errc::timed_out), "hookpipe: read deadline exceeded");
  auto got = ReadVerdict(r);
  EXPECT_EQ(got.err->Text(), "read verdict header: hookpipe: read deadline exceeded");
  EXPECT_TRUE(IsTimeout(*got.err));
}

TEST(Frame, VerdictWithoutVersionNeverBlocks) {
  StringReader r(Frame(R"({"mode":"enforce","decision":"deny"})"));
  auto got = ReadVerdict(r);
  ASSERT_FALSE(got.err.has_value());
  EXPECT_EQ(got.verdict.version, 0);
  EXPECT_FALSE(got.verdict.ShouldBlock());
}

TEST(Frame, ApprovalFrames) {
  StringWriter w;
  ASSERT_TRUE(WriteApprovalWait(w, NewApprovalWait("h", "d", 10)));
  EXPECT_EQ(w.All(), Frame(R"({"type":"approval_wait","v":1,"hold_id":"h","digest":"d","budget_ms":10})"));
  EXPECT_EQ(FrameType(w.writes[1]), "approval_wait");

  StringWriter big;
  auto st = WriteJSONFrame(big, std::string(65537, ' '));
  EXPECT_EQ(st.error().Text(), "hookwire: approval frame is 65537 bytes, over 65536");
  EXPECT_TRUE(big.writes.empty());
  ApprovalResult huge{"approval_result", 1, "h", "d", "approved", std::string(70000, 'r'), {}, "", ""};
  EXPECT_FALSE(WriteApprovalResult(big, huge));

  const ApprovalResult res{"approval_result", 1, "h", "d", "denied", "no", {}, "", ""};
  StringWriter w2;
  ASSERT_TRUE(WriteApprovalResult(w2, res));
  StringReader r(w2.All());
  EXPECT_EQ(*ReadApprovalResult(r), res);

  struct Bad {
    std::string bytes;
    std::string text;
  };
  for (const auto& b : std::vector<Bad>{
           {"", "hookwire: no approval frame"},
           {std::string("\0\0\0", 3), "hookwire: no approval frame"},
           {std::string("\0\0\0\0", 4), "hookwire: bad approval frame length 0"},
           {FrameHeader(65537), "hookwire: bad approval frame length 65537"},
           {FrameHeader(9) + "{}", "read approval frame body: unexpected EOF"},
           {Frame("[1]"), "unmarshal approval_result: json: cannot decode array into the record ApprovalResult"},
       }) {
    StringReader rr(b.bytes);
    auto got = ReadApprovalResult(rr);
    ASSERT_FALSE(got.has_value()) << b.text;
    EXPECT_EQ(got.error().Text(), b.text);
  }
  StringReader two(std::string("\0\0", 2));
  EXPECT_TRUE(Is(ReadApprovalResult(two).error(), kErrNoApprovalFrame));
}

TEST(Frame, FrameTypeTable) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"approval_wait"})", "approval_wait"},
      {R"({"TYPE":"approval_wait"})", "approval_wait"},
      {R"({"type":"a","type":"b"})", "b"},
      {R"({"type":"a","type":null})", "a"},
      {R"({"type":1})", ""},
      {R"({"type":"a","Type":7})", ""},
      {R"({"tool_name":"Bash"})", ""},
      {R"(["type"])", ""},
      {R"("approval_wait")", ""},
      {R"({"type":"approval_wait")", ""},
      {R"({"tovra_liveness":1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameType(c.body), c.want) << c.body;
}

TEST(Address, PipeAddressAndSidecarDeadline) {
  EXPECT_TRUE(IsPipeAddress("\\\\.\\pipe\\"));
  EXPECT_TRUE(IsPipeAddress("\\\\.\\pipe\\tovra-hook"));
  EXPECT_FALSE(IsPipeAddress("\\\\.\\pipe"));
  EXPECT_FALSE(IsPipeAddress("//./pipe/tovra-hook"));
  EXPECT_FALSE(IsPipeAddress("/run/tovra-hook.sock"));
  EXPECT_EQ(SidecarDeadline("claude-code"), std::chrono::seconds(10));
  EXPECT_EQ(SidecarDeadline("codex"), std::chrono::seconds(10));
  EXPECT_EQ(SidecarDeadline("gemini-cli"), std::chrono::seconds(5));
  EXPECT_EQ(SidecarDeadline("Codex"), std::chrono::seconds(5));
}

}  // namespace
}  // namespace tovra::hookwire
