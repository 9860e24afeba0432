#include "internal/eslistener/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::eslistener {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testutil::TempEnv env;
  std::shared_ptr<log::CaptureWriter> cap = std::make_shared<log::CaptureWriter>();
  Config Cfg(std::string discovery) {
    Config c;
    c.socket_path = env.Path("data/es-events.sock").string();
    c.logger = log::StructuredLogger(cap);
    c.discovery_dir = std::move(discovery);
    return c;
  }
  std::string Lines() {
    std::string all;
    for (const auto& w : cap->Writes()) all += w;
    return all;
  }
};

TEST(ListenerStats, ZeroAfterNewAndStart) {
  Fixture f;
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Listener l(f.Cfg(f.env.Path("etc").string()));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(l.Start());
  const FrameStats s = l.Stats();
  auto text = MarshalFrameStats(s);
  ASSERT_TRUE(text);
  const std::string since = std::to_string(s.by_schema.since_unix_ms);
  EXPECT_GE(s.by_schema.since_unix_ms, before);
  EXPECT_LE(s.by_schema.since_unix_ms, after);
  EXPECT_EQ(*text,
            R"({"read":0,"delivered":0,"discarded":0,"handshakes":0,"unaccounted":0,"in_flight":0,)"
            R"("supported_versions":[1],"unsupported_version_frames":0,"unknown_type_frames":0,)"
            R"("no_frame_connections":0,"storm_refused_connections":0,"by_schema":{"since_unix_ms":)" +
                since +
                R"(,"exec":{"schema1":0,"schema2":0,"schema2_incomplete":0,"schema2_empty_target":0},)"
                R"("fork":{"schema1":0,"schema2":0,"schema2_incomplete":0},)"
                R"("other":{"schema1":0,"schema2":0,"schema2_incomplete":0}},"coalesced_writes_clamped":0,)"
                R"("coalesced_writes_lost":0,"elided_reads_clamped":0,"elided_reads_lost":0})");
  EXPECT_FALSE(l.Secret().size());
  ASSERT_TRUE(l.Stop());
}

TEST(ListenerStop, ClosesEveryChannelAndLogsStopped) {
  Fixture f;
  Listener l(f.Cfg(f.env.Path("etc").string()));
  ASSERT_TRUE(l.Start());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(l.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // did not sit out its stop wait
  EXPECT_TRUE(l.Events().Closed());
  EXPECT_TRUE(l.NEFlowEvents().Closed());
  EXPECT_TRUE(l.NEHTTPEvents().Closed());
  EXPECT_TRUE(l.NEHeartbeats().Closed());
  EXPECT_TRUE(l.ESHeartbeats().Closed());
  EXPECT_TRUE(l.NEFilterHeartbeats().Closed());
  EXPECT_TRUE(l.NEFilterFlows().Closed());
  EXPECT_TRUE(l.KernelDenyFrames().Closed());
  EXPECT_TRUE(l.ModelContacts().Closed());
  EXPECT_TRUE(l.LoopbackAttributions().Closed());
  ASSERT_EQ(f.cap->Writes().size(), 1u);  // nothing about the four missing paths
  EXPECT_NE(f.Lines().find(R"("msg":"ES event listener stopped","component":"eslistener")"), std::string::npos);
}

TEST(ListenerStop, ChannelCapacities) {
  Fixture f;
  Listener l(f.Cfg(""));
  EXPECT_EQ(l.Events().Capacity(), 65536u);
  EXPECT_EQ(l.NEFlowEvents().Capacity(), 8192u);
  EXPECT_EQ(l.NEHTTPEvents().Capacity(), 8192u);
  EXPECT_EQ(l.NEHeartbeats().Capacity(), 128u);
  EXPECT_EQ(l.ESHeartbeats().Capacity(), 128u);
  EXPECT_EQ(l.NEFilterHeartbeats().Capacity(), 128u);
  EXPECT_EQ(l.NEFilterFlows().Capacity(), 16384u);
  EXPECT_EQ(l.KernelDenyFrames().Capacity(), 256u);
  EXPECT_EQ(l.ModelContacts().Capacity(), 1024u);
  EXPECT_EQ(l.LoopbackAttributions().Capacity(), 1024u);
  ASSERT_TRUE(l.Stop());
}

TEST(ListenerStop, UnremovablePathWarnsOnceAndTheOthersAreRemoved) {
  Fixture f;
  const fs::path etc = f.env.Path("etc");
  testutil::WriteFile(etc / "es-socket-path", "/x");
  testutil::WriteFile(etc / "es-auth-secret" / "inner", "held");  // a folder with contents
  testutil::WriteFile(etc / "daemon.pid", "1");
  testutil::WriteFile(f.env.Path("data/es-events.sock"), "");
  Listener l(f.Cfg(etc.string()));
  ASSERT_TRUE(l.Stop());
  EXPECT_FALSE(fs::exists(etc / "es-socket-path"));
  EXPECT_FALSE(fs::exists(etc / "daemon.pid"));
  EXPECT_FALSE(fs::exists(f.env.Path("data/es-events.sock")));
  EXPECT_TRUE(fs::exists(etc / "es-auth-secret" / "inner"));
  const auto writes = f.cap->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].find(R"("level":"WARN","msg":"eslistener: stale file left behind on shutdown")"),
            std::string::npos);
  EXPECT_NE(writes[0].find(R"("path":")" + (etc / "es-auth-secret").string() + "\""), std::string::npos);
  EXPECT_NE(writes[0].find(R"("impact":"the next daemon start will read it")"), std::string::npos);
  EXPECT_NE(writes[1].find("ES event listener stopped"), std::string::npos);
}

TEST(ListenerStop, EmptyDiscoveryFolderLeavesTheWorkingFolderAlone) {
  Fixture f;
  const fs::path cwd = f.env.Path("work");
  for (const char* name : {"es-socket-path", "es-auth-secret", "daemon.pid"}) testutil::WriteFile(cwd / name, "keep");
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  Listener l(f.Cfg(""));
  const Status st = l.Stop();
  fs::current_path(before);
  ASSERT_TRUE(st);
  for (const char* name : {"es-socket-path", "es-auth-secret", "daemon.pid"}) {
    EXPECT_TRUE(fs::exists(cwd / name)) << name;
  }
}

TEST(ListenerStop, TaskOutlivingTheWaitIsReportedAndChannelsCloseWhenItEnds) {
  Fixture f;
  Listener l(f.Cfg(""));
  l.SetStopWaitForTesting(std::chrono::milliseconds(50));
  std::function<void()> release = l.HoldTaskForTesting();
  const Status st = l.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrStopAbandoned));
  EXPECT_NE(st.error().Text().find("still running 50ms after Stop closed the listener and every connection, 0 "
                                   "frame(s) in flight"),
            std::string::npos)
      << st.error().Text();
  EXPECT_FALSE(l.Events().Closed());
  release();
  while (!l.Events().Closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(l.LoopbackAttributions().Closed());
  EXPECT_EQ(f.Lines().find("ES event listener stopped"), std::string::npos);
  EXPECT_NE(f.Lines().find(R"("level":"ERROR")"), std::string::npos);
}

}  // namespace
}  // namespace tovra::eslistener
