#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/approval/pipe/frame.h"
#include "internal/approval/pipe/handshake.h"
#include "internal/approval/pipe/messages.h"
#include "internal/approval/pipe/transport.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval::pipe {
namespace {

using namespace std::chrono_literals;

// A reader and writer over bytes in memory.
class Mem : public hookwire::ByteReader, public hookwire::ByteWriter {
 public:
  explicit Mem(std::string in = {}) : in_(std::move(in)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::span<const char> buf) override {
    ++writes;
    out.append(buf.data(), buf.size());
    return {};
  }
  std::string out;
  int writes = 0;

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

std::string Header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(ApprovalFrame, LimitsAndShortReads) {
  struct Case {
    std::string name, input;
    std::size_t limit;
    std::string want_body, want_err;
  };
  const std::string max_body(65536, 'x');
  std::vector<Case> cases = {
      {"whole frame", Header(2) + "{}", kHelperInMax, "{}", ""},
      {"at the limit", Header(65536) + max_body, kHelperInMax, max_body, ""},
      {"one above", Header(65537) + max_body + "x", kHelperInMax, "", "approval channel: bad frame: length 65537"},
      {"zero", Header(0), kHelperInMax, "", "approval channel: bad frame: length 0"},
      {"nothing at all", "", kHelperInMax, "", "EOF"},
      {"half a header", std::string("\0\0", 2), kHelperInMax, "", "unexpected EOF"},
      {"cut body", Header(4) + "{}", kHelperInMax, "", "unexpected EOF"},
      {"header only", Header(4), kHelperInMax, "", "EOF"},
  };
  for (const Case& c : cases) {
    Mem m(c.input);
    auto got = ReadFrame(m, c.limit);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want_body) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_err) << c.name;
      if (c.want_err.starts_with("approval channel")) {
        EXPECT_TRUE(Is(got.error(), kErrBadFrame)) << c.name;
      }
    }
  }
  Mem admin(Header(65537));
  auto a = ReadAdminFrame(admin);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), kErrBadAdminFrame));
  EXPECT_EQ(a.error().Text(), "approvalpipe: bad admin frame: length 65537");
}

TEST(ApprovalFrame, SenderRefusesOversizeAndWritesOnce) {
  Mem m;
  ASSERT_TRUE(WriteFrame(m, std::string(262144, 'a'), kHelperOutMax));
  EXPECT_EQ(m.writes, 1);
  EXPECT_EQ(m.out.substr(0, 4), Header(262144));
  auto over = WriteFrame(m, std::string(262145, 'a'), kHelperOutMax);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "approval channel: bad frame: 262145 bytes over 262144");
  EXPECT_EQ(m.writes, 1);
  auto admin = WriteAdminFrame(m, std::string(65537, 'a'));
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().Text(), "approvalpipe: bad admin frame: 65537 bytes over 65536");
}

TEST(ApprovalMessages, ShapesAndOptionalKeys) {
  EXPECT_EQ(*Encode(Welcome{1, false, "no presence key was offered", true, false}),
            R"({"type":"welcome","v":1,"enrolled":false,"deny_only_reason":"no presence key was offered","guidance":true,"lock_screen_redaction":false})");
  EXPECT_EQ(*Encode(Welcome{1, true, "", false, true}),
            R"({"type":"welcome","v":1,"enrolled":true,"guidance":false,"lock_screen_redaction":true})");
  EXPECT_EQ(*Encode(ErrorFrame{"", "malformed frame"}), R"({"type":"error","error":"malformed frame"})");
  EXPECT_EQ(*Encode(Resolved{"r1", "denied", ""}), R"({"type":"resolved","id":"r1","status":"denied"})");
  EXPECT_EQ(*Encode(DecideResult{"r1", false, "unknown request"}),
            R"({"type":"decide_result","id":"r1","ok":false,"error":"unknown request"})");
  EXPECT_EQ(*Encode(Challenge{1, std::string(32, '\x01')}),
            R"({"type":"challenge","v":1,"nonce":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})");
  AdminResponse empty;
  empty.ok = true;
  EXPECT_EQ(*Encode(empty), R"({"ok":true})");

  // Unknown keys are ignored, missing ones take the empty value.
  auto in = DecodeInbound(R"({"type":"decide","id":"x","action":"allow","proof":{"alg":"ES256","sig":"AAE="},"zz":1})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->type, "decide");
  ASSERT_TRUE(in->proof);
  EXPECT_EQ(in->proof->sig, std::string("\0\1", 2));
  EXPECT_FALSE(in->notify_caps);
  EXPECT_FALSE(DecodeInbound("[1]"));
  EXPECT_FALSE(DecodeInbound(R"({"type":"get","proof":{"sig":"!!"}})"));

  Offer o{"1000", "alice", "3", "ES256", std::string(64, 'a'), {}, 3600};
  o.offered_at = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 500ms;
  AdminResponse r;
  r.ok = true;
  r.offers = {o};
  auto text = Encode(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("offered_at":"2026-01-02T04:00:00.5+01:00")"), std::string::npos) << *text;
  auto back = DecodeAdminResponse(*text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->offers.size(), 1u);
  EXPECT_EQ(back->offers[0], o);
}

class PipeTest : public ::testing::Test {
 protected:
  PipeTest() { paths::ResetCacheForTest(); }
  testutil::TempEnv env_;
};

TEST_F(PipeTest, SocketModesSquattingAndClose) {
  auto ln = Listen(kHelperPipe);
  ASSERT_TRUE(ln) << ln.error().Text();
  auto admin = ListenAdmin(kAdminPipe);
  ASSERT_TRUE(admin) << admin.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((hookpipe::RunDir() + "/tovra-approval.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((hookpipe::RunDir() + "/tovra-approval-admin.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*ln)->Close();
  });
  auto c = (*ln)->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kErrClosed));
  auto again = ListenAdmin(kAdminPipe);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("approvalpipe: bind \\\\.\\pipe\\tovra-approval-admin: ")) << again.error().Text();
  EXPECT_TRUE(again.error().Text().ends_with("(a pre-existing instance means the name is squatted)"));

}

TEST_F(PipeTest, SnapshotDeadlinesAndServerPid) {
  auto ln = Listen(kHelperPipe);
  ASSERT_TRUE(ln);
  auto client = Dial(kHelperPipe, 1s);
  ASSERT_TRUE(client) << client.error().Text();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server);
  const ClientSnapshot& snap = (*server)->Client();
  EXPECT_TRUE(snap.Resolved());
  EXPECT_EQ(snap.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(snap.uid, ::geteuid());
  EXPECT_EQ(*(*client)->ServerProcessID(), static_cast<std::uint32_t>(::getpid()));

  // A read with a deadline 25 ms ahead on a silent pipe times out.
  (*server)->SetReadDeadline(std::chrono::steady_clock::now() + 25ms);
  char buf[8];
  const auto t0 = std::chrono::steady_clock::now();
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(r.error().Text(), "approvalpipe: read deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  // Already passed: at once, nothing transferred.
  (*server)->SetWriteDeadline(std::chrono::steady_clock::now() - 1ms);
  auto w = (*server)->Write(std::string_view("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "approvalpipe: write deadline exceeded");

  // A client that closes first: the first read ends the stream.
  (void)(*client)->Close();
  (*server)->SetReadDeadline({});
  auto eof = (*server)->Read(buf);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
  EXPECT_FALSE((*server)->Closed());
  (void)(*server)->Close();
  EXPECT_TRUE((*server)->Closed());
  EXPECT_TRUE((*server)->Close());
}

TEST_F(PipeTest, DialMissingPipe) {
  auto c = Dial(kAdminPipe, 100ms);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("approvalpipe: dial " + hookpipe::SocketPath(kAdminPipe) + ": "))
      << c.error().Text();
  EXPECT_TRUE(IsNotExist(c.error()));
}

// The helper's side of the opening, as the tray helper plays it.
struct HelperSide {
  std::unique_ptr<Conn> c;
  Result<std::string> Next() { return ReadFrame(*c, kHelperOutMax); }
  void Send(std::string_view body) { ASSERT_TRUE(WriteFrame(*c, body, kHelperInMax)); }
};

struct Opened {
  Result<Hello> hello = Fail(Error("not run"));
};

class HandshakeTest : public PipeTest {
 protected:
  void SetUp() override {
    auto ln = Listen(kHelperPipe);
    ASSERT_TRUE(ln);
    ln_ = std::move(*ln);
  }
  // Runs the daemon's opening on the accepted end while helper acts.
  Result<Hello> Run(const std::function<void(HelperSide&)>& helper, HandshakeTimings t = {}) {
    auto client = Dial(kHelperPipe, 1s);
    EXPECT_TRUE(client);
    HelperSide h{std::move(*client)};
    auto server = ln_->Accept();
    EXPECT_TRUE(server);
    Result<Hello> out = Fail(Error("not run"));
    std::thread d([&] { out = Handshake(**server, [](std::size_t n) -> Result<std::string> { return std::string(n, '\x07'); }, t); });
    helper(h);
    d.join();
    last_helper_ = std::move(h.c);
    return out;
  }
  std::unique_ptr<Listener> ln_;
  std::unique_ptr<Conn> last_helper_;
};

std::string HelloWith(std::string nonce, std::int64_t v = 1, std::string type = "hello") {
  Hello h;
  h.type = std::move(type);
  h.v = v;
  h.nonce = std::move(nonce);
  h.helper_version = "1.0";
  h.notifications_deliverable = true;
  return *Encode(h);
}

TEST_F(HandshakeTest, AcceptsAQuietHelperWithTheNonce) {
  auto got = Run([](HelperSide& h) {
    auto ch = h.Next();
    ASSERT_TRUE(ch);
    EXPECT_EQ(*ch, *Encode(Challenge{1, std::string(32, '\x07')}));
    h.Send(HelloWith(std::string(32, '\x07')));
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->helper_version, "1.0");
  EXPECT_TRUE(got->notifications_deliverable);
}

TEST_F(HandshakeTest, EarlyBytesAreRefusedWithTheErrorFrame) {
  auto got = Run([](HelperSide& h) {
    h.Send(HelloWith(std::string(32, '\x07')));
    auto f = h.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, R"j({"type":"error","error":"a frame arrived before the challenge (a helper older than this daemon?)"})j");
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrEarlyBytes));
  EXPECT_TRUE(RefusedAtOpening(got.error()));
}

TEST_F(HandshakeTest, BadHellosTable) {
  std::string good(32, '\x07');
  std::string other = good;
  other[5] = '\x08';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"31 bytes", HelloWith(good.substr(1))},
      {"33 bytes", HelloWith(good + "\x07")},
      {"v 2", HelloWith(good, 2)},
      {"type Hello", HelloWith(good, 1, "Hello")},
      {"one byte differs", HelloWith(other)},
      {"not JSON", "hello"},
  };
  for (const auto& [name, body] : cases) {
    auto got = Run([&](HelperSide& h) {
      ASSERT_TRUE(h.Next());
      h.Send(body);
      auto f = h.Next();
      ASSERT_TRUE(f) << name;
      EXPECT_EQ(*f, R"({"type":"error","error":"expected hello v1 carrying the challenge nonce"})") << name;
    });
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(Is(got.error(), kErrBadHello)) << name;
    EXPECT_EQ(got.error().Text(), kErrBadHello.text) << name;
  }
}

TEST_F(HandshakeTest, BadLengthHelloIsRefusedWithoutAFrame) {
  auto got = Run([](HelperSide& h) {
    ASSERT_TRUE(h.Next());
    ASSERT_TRUE(h.c->Write(Header(65537)));
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrBadHello));
  EXPECT_EQ(got.error().Text(), std::string(kErrBadHello.text) + ": approval channel: bad frame: length 65537");
  last_helper_->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char b[4];
  auto r = last_helper_->Read(b);
  EXPECT_TRUE(!r || *r == 0);
}

TEST_F(HandshakeTest, SilenceIsNotARefusal) {
  HandshakeTimings t;
  t.hello = 150ms;
  auto got = Run([](HelperSide& h) { ASSERT_TRUE(h.Next()); }, t);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsTimeout(got.error()));
  EXPECT_FALSE(RefusedAtOpening(got.error()));
}

}  // namespace
}  // namespace tovra::approval::pipe
