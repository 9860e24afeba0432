// End to end: the built daemon outside local mode, its cloud link on the
// stand-in control plane (plain HTTP on loopback), fed by the built hook
// program with Claude Code's captured input. What the hook frames make the
// daemon send (the drop ledger's EVENT_DROPPED rows: the frames' analysis
// drops are held for a minute, so they are flushed into the forwarder when
// the forwarder service stops) reaches /v1/ingest, waits in the spools while
// ingest is away, and survives a SIGKILL of a daemon that had read it back
// but not yet delivered it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "internal/unisession/session_ids.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMarker = "[redacted: log_bodies=false]";

int FreePort() { return testutil::FreeLoopbackPort(); }

std::unique_ptr<fakecloud::Server> Fake(int status) {
  fakecloud::ServerOptions o;
  o.tls = false;
  auto s = fakecloud::Server::Start(o);
  if (!s) return nullptr;
  (*s)->Script("POST", "/v1/ingest", fakecloud::Answer{status, {}, status == 200 ? R"({"rejected":0})" : "busy"});
  return std::move(*s);
}

struct Row {
  std::string event_id, machine_id, action_type, arguments;
  std::string source, session_event, session_id, platform;
  std::map<std::string, std::string> labels;
};

std::vector<Row> RowsOf(std::string_view body) {
  std::vector<Row> rows;
  auto doc = json::Parse(body);
  if (!doc) return rows;
  auto events = doc->Root().Find("events");
  if (!events) return rows;
  for (const auto& e : events->Elements()) {
    Row r;
    auto str = [&](std::string_view k) {
      auto v = e.Find(k);
      return v && v->IsString() ? std::string(v->String()) : std::string();
    };
    r.event_id = str("event_id");
    r.machine_id = str("machine_id");
    r.action_type = str("action_type");
    r.arguments = str("arguments");
    r.source = str("source");
    r.session_event = str("session_event");
    r.session_id = str("session_id");
    r.platform = str("platform");
    if (auto l = e.Find("labels"); l && l->IsObject()) {
      for (const auto& m : l->Members()) {
        r.labels[std::string(m.key)] = m.value.IsString() ? std::string(m.value.String()) : "";
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

class DaemonForwarderE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    env_.UnsetEnv("TOVRA_LOCAL_MODE");
    env_.UnsetEnv("TOVRA_DISABLE_TLS_PIN");
    env_.UnsetEnv("TOVRA_API_CA_FILE");
    env_.SetEnv("TOVRA_PUBLIC_RESOLVERS", "");
  }
  // The daemon with its API on origin; extra args after the config.
  bool StartOn(const std::string& origin, std::vector<std::string> extra = {}) {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, fmt::format("log_level: info\napi_url: {}\ntoken: deploy-t\n", origin));
    std::vector<std::string> args = {"daemon",    "--config", cfg.string(), "--port", std::to_string(FreePort()),
                                     "--api-port", std::to_string(FreePort())};
    args.insert(args.end(), extra.begin(), extra.end());
    return Start(args);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() { return fs::exists(log_) ? testutil::ReadFile(log_) : std::string(); }
  void Feed(int calls) {
    for (int i = 0; i < calls; ++i) {
      const testing::HookRun r = HookCall("sample-pretooluse.json");
      EXPECT_EQ(r.code, 0) << r.err;
    }
  }
  // Every ingest row the fake recorded, with the request's bearer.
  static std::vector<Row> Rows(const fakecloud::Server& fake, std::vector<std::string>* bearers = nullptr) {
    std::vector<Row> all;
    for (const auto& r : fake.Requests()) {
      if (r.path != "/v1/ingest") continue;
      if (bearers) bearers->push_back(r.Header("Authorization"));
      for (auto& row : RowsOf(r.body)) all.push_back(std::move(row));
    }
    return all;
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The event ids in both spools of the data folder.
  std::set<std::string> SpooledIDs() {
    std::set<std::string> ids;
    for (const char* lane : {"hot", "bulk"}) {
      const fs::path p = fs::path(paths::SystemDataDir()) / fmt::format("forwarder-{}-overflow.jsonl", lane);
      if (!fs::exists(p)) continue;
      const std::string text = testutil::ReadFile(p);
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        for (auto& row : RowsOf("{\"events\":[" + text.substr(at, nl - at) + "]}")) ids.insert(row.event_id);
        at = nl + 1;
      }
    }
    return ids;
  }
};

TEST_F(DaemonForwarderE2E, HookFramesReachIngestWithTheMachineIDAndTheBearer) {
  auto fake = Fake(200);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(StartOn(fake->Origin())) << Diagnose();
  Feed(2);
  ASSERT_EQ(Stop(), 0) << Diagnose();
  std::vector<std::string> bearers;
  const std::vector<Row> rows = Rows(*fake, &bearers);
  const std::string machine = testutil::ReadFile(env_.Path("ProgramData/Tovra/client.id"));
  ASSERT_FALSE(machine.empty());
  bool from_hook = false;
  for (Row r : rows) {
    EXPECT_EQ(r.machine_id, machine) << r.event_id;
    from_hook |= r.action_type == "EVENT_DROPPED" && r.labels["layer"].starts_with("hook") &&
                 r.labels["orig_action_type"] == "MCP_TOOL_CALL";
  }
  EXPECT_TRUE(from_hook) << Diagnose();
  for (const auto& b : bearers) EXPECT_EQ(b, "Bearer deploy-t");
  EXPECT_THAT(Log(), HasSubstr("forwarder[hot]: pushed "));
}

// A session no tracker owns is declared to the cloud by its first hook frame,
// once: the second frame brings nothing new.
TEST_F(DaemonForwarderE2E, AHookOnlySessionIsDeclaredOnceByItsFirstFrame) {
  auto fake = Fake(200);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(StartOn(fake->Origin())) << Diagnose();
  Feed(2);
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string cloud_sid = unisession::CloudSessionUUID("48aeeeac-c00a-438e-b380-9ea2606c380b");
  int starts = 0, others = 0;
  for (const Row& r : Rows(*fake)) {
    if (r.source != "session") continue;
    if (r.session_event == "session_start" && r.session_id == cloud_sid && r.platform == "claude-code") {
      ++starts;
    } else {
      ++others;
    }
  }
  EXPECT_EQ(starts, 1) << Diagnose();
  EXPECT_EQ(others, 0) << Diagnose();
}

TEST_F(DaemonForwarderE2E, SpooledAtStopAndDeliveredAfterAKillThatFollowedTheRecovery) {
  // Ingest refusing connections: the rows wait in the spool at SIGTERM.
  auto gone = Fake(200);
  ASSERT_TRUE(gone);
  const std::string gone_origin = gone->Origin();
  gone->Stop();
  ASSERT_TRUE(StartOn(gone_origin)) << Diagnose();
  Feed(2);
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::set<std::string> spooled = SpooledIDs();
  ASSERT_FALSE(spooled.empty()) << Diagnose();

  // Ingest answering 503: the rows are read back, then the daemon is killed
  // before any of them is settled.
  auto busy = Fake(503);
  ASSERT_TRUE(busy);
  fs::remove(log_);
  ASSERT_TRUE(StartOn(busy->Origin())) << Diagnose();
  ASSERT_TRUE(WaitFor([&] { return Log().find("events from overflow file") != std::string::npos; }, 20s))
      << Diagnose();
  Kill();
  EXPECT_EQ(SpooledIDs(), spooled);

  // Ingest accepting: every spooled row arrives.
  auto ok = Fake(200);
  ASSERT_TRUE(ok);
  fs::remove(log_);
  ASSERT_TRUE(StartOn(ok->Origin())) << Diagnose();
  auto arrived = [&] {
    std::set<std::string> ids;
    for (const Row& r : Rows(*ok)) ids.insert(r.event_id);
    return std::includes(ids.begin(), ids.end(), spooled.begin(), spooled.end());
  };
  EXPECT_TRUE(WaitFor(arrived, 30s)) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  // Delivered and settled: none of them is left in a spool.
  for (const std::string& id : SpooledIDs()) EXPECT_FALSE(spooled.contains(id)) << id;
}

TEST_F(DaemonForwarderE2E, WithoutLogBodiesNegotiatedLabelsAreWithheldOnTheFirstPush) {
  auto fake = Fake(200);
  ASSERT_TRUE(fake);
  const auto policy = env_.Path("policy.json");
  testutil::WriteFile(policy, R"({"version": 2, "forward_proxy": {"log_bodies": false}})");
  ASSERT_TRUE(StartOn(fake->Origin(), {"--policy", policy.string()})) << Diagnose();
  EXPECT_THAT(Log(), HasSubstr("log_bodies=false: message content will be REDACTED from all cloud events"));
  Feed(1);
  ASSERT_EQ(Stop(), 0) << Diagnose();
  // Every push to ingest (the fake advertises no label key, so none of them
  // may carry a negotiated label; registration and other calls are not
  // ingest pushes).
  int drops = 0;
  int pushes = 0;
  for (const auto& req : fake->Requests()) {
    if (req.path != "/v1/ingest") continue;
    ++pushes;
    EXPECT_THAT(req.body, Not(HasSubstr("\"layer\":\"hook_")));
    for (const Row& r : RowsOf(req.body)) {
      // The drop rows the hook frames caused (hook recording's rows ride along).
      if (r.action_type != "EVENT_DROPPED") continue;
      ++drops;
      for (const char* key : {"layer", "reason", "class", "count"}) {
        EXPECT_EQ(r.labels.at(key), kMarker) << key << " of " << req.body;
      }
      // The redactor keeps a label only by its class: an integer stays, a
      // key outside the class table goes.
      EXPECT_NE(r.labels.at("window_start_ms"), kMarker);
      EXPECT_EQ(r.labels.at("orig_action_type"), kMarker);
    }
  }
  ASSERT_GT(pushes, 0) << Diagnose();
  EXPECT_GT(drops, 0) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
