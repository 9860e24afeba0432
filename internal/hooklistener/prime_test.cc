#include "internal/hooklistener/prime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hooklistener/serve.h"
#include "internal/hooklistener/test_support.h"
#include "internal/json/document.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hooklistener {
namespace {

using namespace std::chrono_literals;
using testing::CountingJudges;
using testing::Frame;
using testing::Pair;
using testing::ReadAll;
using testing::WriteAll;

std::string EventBody() {
  return R"({"v":"1","platform":"claude-code","session_id":"s1","parent_pid":)" + std::to_string(::getpid()) +
         R"(,"tool_name":"Bash","tool_input":{"command":"ls"}})";
}

TEST(StandInFrame, DecodesAsAShellCallWithItsAnalysis) {
  Result<json::Document> doc = json::Parse(StandInFrame());
  ASSERT_TRUE(doc);
  hookwire::Event evt;
  ASSERT_TRUE(hookwire::DecodeEvent(doc->Root(), &evt));
  EXPECT_EQ(evt.tool_name, "Bash");
  EXPECT_EQ(evt.phase, "pre");
  EXPECT_EQ(evt.command_words.size(), 4u);
  EXPECT_EQ(evt.resolved_programs.size(), 3u);
  EXPECT_FALSE(evt.tool_input.empty());
}

// Warming happens only where a frame is not there yet after kPrimeAfter,
// and takes nothing of the frame that follows.
TEST(PrimeWhileWaiting, WarmsOnlyWhileTheFrameIsStillToCome) {
  struct Case {
    const char* name;
    bool sent_before;
    std::chrono::milliseconds send_after;  // when not sent before
    bool peer_ends;                        // the hook closes without a frame
    int primed;
  };
  const Case cases[] = {
      {"frame already there", true, 0ms, false, 0},
      {"frame comes later", false, 30ms, false, 1},
      {"hook gone", false, 0ms, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    CountingJudges judges;
    const std::string frame = Frame(EventBody());
    if (c.sent_before) WriteAll(p.client, frame);
    if (c.peer_ends) ::shutdown(p.client, SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    PrimeWhileWaiting(*p.server, judges);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(judges.primed.load(), c.primed);
    if (c.primed > 0) {
      EXPECT_GE(took, kPrimeAfter);
    }
    if (c.peer_ends) continue;
    std::thread sender;
    if (!c.sent_before) {
      sender = std::thread([&] {
        std::this_thread::sleep_for(c.send_after);
        WriteAll(p.client, frame);
      });
    }
    p.server->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    Result<std::string> body = hookwire::ReadFrame(*p.server);
    if (sender.joinable()) sender.join();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, EventBody());
  }
}

class PrimeServeTest : public testing::HookTest {};

// A served connection whose frame comes after the slot is ready is warmed
// once and answered as any other.
TEST_F(PrimeServeTest, ALateFrameIsServedAfterTheWarming) {
  Intake in;
  in.intent_ch = std::make_shared<IntentChannel>(kIntentChannelCapacity);
  auto judges = std::make_shared<CountingJudges>();
  in.judges = judges;
  Pair p;
  std::thread hook([&] {
    std::this_thread::sleep_for(20ms);
    p.Send(Frame(EventBody()));
  });
  const hookadmit::HookPeer peer = hookadmit::SnapshotHookPeer(::getpid()).WithCred(0);
  Outcome o = ServeHookFrame(in, p.server, peer);
  hook.join();
  (void)p.server->Close();
  EXPECT_EQ(o.kind, FrameKind::kRouted);
  EXPECT_EQ(ReadAll(p.client), Frame(testing::kDefaultVerdictBody));
  EXPECT_EQ(judges->primed.load(), 1);
}

}  // namespace
}  // namespace tovra::hooklistener
