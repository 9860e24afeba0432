#include "internal/eslistener/control.h"

#include <gtest/gtest.h>

#include "internal/crypto/hex.h"
#include "internal/eslistener/listener.h"
#include "internal/json/document.h"
#include "internal/log/capture_test.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::eslistener {
namespace {

struct Envelope {
  std::uint32_t length = 0;
  std::string json, mac, body, keys;
};

Envelope Open(const std::string& frame) {
  Envelope e;
  EXPECT_GE(frame.size(), 4u);
  e.length = (std::uint32_t(std::uint8_t(frame[0])) << 24) | (std::uint32_t(std::uint8_t(frame[1])) << 16) |
             (std::uint32_t(std::uint8_t(frame[2])) << 8) | std::uint32_t(std::uint8_t(frame[3]));
  e.json = frame.substr(4);
  auto doc = json::Parse(e.json);
  EXPECT_TRUE(doc);
  for (const json::Member& m : doc->Root().Members()) {
    e.keys += std::string(m.key) + ",";
    if (m.key == "mac") e.mac = std::string(m.value.String());
    if (m.key == "body") e.body = std::string(m.value.String());
  }
  return e;
}

TEST(SealControlFrame, EnvelopeShapeAndFraming) {
  auto frame = SealControlFrame("", R"({"a":1})");
  ASSERT_TRUE(frame);
  const Envelope e = Open(*frame);
  EXPECT_EQ(e.length, e.json.size());
  EXPECT_EQ(e.keys, "v,type,alg,mac,body,");
  EXPECT_EQ(e.json.substr(0, 47), R"({"v":1,"type":"tovra.control.v1","alg":"hmac-sh)");
  EXPECT_EQ(e.body, "eyJhIjoxfQ==");
  EXPECT_EQ(e.body.size(), 12u);
  ASSERT_EQ(e.mac.size(), 64u);
  EXPECT_EQ(e.mac.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto other = SealControlFrame("s3cret", R"({"a":1})");
  ASSERT_TRUE(other);
  const Envelope o = Open(*other);
  EXPECT_NE(o.mac, e.mac);
  EXPECT_EQ(o.body, e.body);
  EXPECT_EQ(o.keys, e.keys);
}

TEST(SealControlFrame, MacMatchesTheOpenSSLProgram) {
  testutil::TempEnv env;
  const std::string secret = "kLq9-link-secret";
  std::string body = R"({"type":"track_root","v":1,"label":"x\u00e9"})";
  body += std::string(3000, 'z');
  testutil::WriteFile(env.Path("body"), body);
  const int rc = testutil::RunWithInput("/usr/bin/openssl", {"dgst", "-sha256", "-hmac", secret},
                                        env.Path("body"), env.Path("out"), env.Path("err"), std::chrono::seconds(20));
  ASSERT_EQ(rc, 0) << testutil::ReadFile(env.Path("err"));
  const std::string out = testutil::ReadFile(env.Path("out"));
  const std::size_t eq = out.rfind("= ");
  ASSERT_NE(eq, std::string::npos) << out;
  const std::string want = out.substr(eq + 2, 64);
  auto frame = SealControlFrame(secret, body);
  ASSERT_TRUE(frame);
  const Envelope e = Open(*frame);
  EXPECT_EQ(e.mac, want);
  auto decoded = crypto::Base64Decode(e.body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, body);
}

TEST(SealControlFrame, BodyEncodingAtEveryTailLength) {
  std::string body;
  for (int n = 1; n <= 40; ++n) {
    body.push_back(static_cast<char>(n * 37 + 200));
    auto frame = SealControlFrame("k", body);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Open(*frame).body, crypto::Base64Encode(body)) << n;
  }
}

TEST(SealControlFrame, CapOnTheEnvelope) {
  // The envelope is 136 bytes besides the base64 body: 786330 body bytes
  // make it exactly the cap, 786333 four bytes over.
  auto fits = SealControlFrame("", std::string(786330, 'a'));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->size() - 4, kMaxControlEnvelope);
  auto over = SealControlFrame("", std::string(786333, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "eslistener: control frame is 1048580 bytes, over the 1048576 cap");
}

class FakeConn final : public ControlConn {
 public:
  Status deadline_error;
  std::optional<Error> write_error;
  std::optional<std::size_t> short_by;
  std::string written;
  int deadlines_set = 0;
  bool closed = false;
  Status SetWriteDeadline(std::chrono::steady_clock::time_point) override {
    ++deadlines_set;
    return deadline_error;
  }
  Result<std::size_t> Write(std::string_view b) override {
    if (write_error) return Fail(*write_error);
    if (short_by) return b.size() - *short_by;
    written += b;
    return b.size();
  }
  void Close() override { closed = true; }
};

TEST(SendControl, Rows) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(FakeConn&)> setup;  // null: no peer
    std::string want_error;                // empty: success
    bool want_no_peer = false;
    bool peer_dropped = false;
  };
  const std::vector<Case> cases = {
      {"empty body, no peer", "", nullptr, "eslistener: refusing to seal an empty control body"},
      {"empty body, peer", "", [](FakeConn&) {}, "eslistener: refusing to seal an empty control body"},
      {"oversize, peer", std::string(800000, 'a'), [](FakeConn&) {},
       "eslistener: control frame is 1066804 bytes, over the 1048576 cap"},
      {"no peer", "{}", nullptr, "eslistener: no authenticated extension connected", true},
      {"deadline fails", "{}", [](FakeConn& c) { c.deadline_error = Fail(Error("set deadline: bad fd")); },
       "eslistener: control write deadline: set deadline: bad fd", false, true},
      {"write fails", "{}", [](FakeConn& c) { c.write_error = Error("broken pipe"); },
       "eslistener: control write: broken pipe", false, true},
      {"short write", "{}", [](FakeConn& c) { c.short_by = 3; },
       "eslistener: control write: short write: 141 of 144 bytes", false, true},
      {"written", "{}", [](FakeConn&) {}, ""},
  };
  for (const Case& c : cases) {
    Listener l(Config{.logger = log::StructuredLogger(std::make_shared<log::CaptureWriter>())});
    auto conn = std::make_shared<FakeConn>();
    if (c.setup) {
      c.setup(*conn);
      l.RegisterControlPeer(conn, std::vector<std::string>{"track_root"});
    }
    const Status st = l.SendControl(c.body);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(l.ControlSends(), 1u);
      EXPECT_EQ(l.ControlDrops(), 0u);
      EXPECT_EQ(conn->written, *SealControlFrame("", c.body));
      EXPECT_EQ(conn->deadlines_set, 2) << "set, then cleared";
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want_error) << c.name;
    EXPECT_EQ(Is(st.error(), kErrNoControlPeer), c.want_no_peer) << c.name;
    EXPECT_EQ(l.ControlDrops(), 1u) << c.name;
    EXPECT_EQ(l.ControlSends(), 0u) << c.name;
    EXPECT_EQ(conn->closed, c.peer_dropped) << c.name;
    if (c.setup) {
      EXPECT_EQ(l.ControlPeerConnected(), !c.peer_dropped) << c.name;
    }
    ASSERT_TRUE(l.Stop());
  }
}

TEST(ControlPeer, IdleListenerHasNone) {
  Listener l(Config{.logger = log::StructuredLogger(std::make_shared<log::CaptureWriter>())});
  EXPECT_FALSE(l.ControlPeerConnected());
  EXPECT_EQ(l.ControlPeerID(), 0u);
  EXPECT_FALSE(l.ControlPeerCapabilities());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Is(l.SendControl("{}").error(), kErrNoControlPeer));
  EXPECT_EQ(l.ControlDrops(), 3u);
  EXPECT_EQ(l.ControlSends(), 0u);
}

TEST(ControlPeer, FailedWriteToAnOldPeerKeepsTheNewOne) {
  Listener l(Config{.logger = log::StructuredLogger(std::make_shared<log::CaptureWriter>())});
  int ready = 0;
  l.SetControlPeerReady([&] { ++ready; });
  auto old_conn = std::make_shared<FakeConn>();
  l.RegisterControlPeer(old_conn, std::nullopt);
  auto new_conn = std::make_shared<FakeConn>();
  const std::uint64_t new_id = l.RegisterControlPeer(new_conn, std::vector<std::string>{});
  EXPECT_EQ(ready, 2);
  l.FailControlPeer(old_conn);
  EXPECT_TRUE(old_conn->closed);
  EXPECT_TRUE(l.ControlPeerConnected());
  EXPECT_EQ(l.ControlPeerID(), new_id);
  ASSERT_TRUE(l.ControlPeerCapabilities());
  EXPECT_TRUE(l.ControlPeerCapabilities()->empty());
}

}  // namespace
}  // namespace tovra::eslistener
