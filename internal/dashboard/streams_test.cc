#include "internal/dashboard/streams.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/audit_rows_test_support.h"
#include "internal/dashboard/server_test_support.h"

namespace tovra::dashboard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Insert;
using testing::ToolRow;

TEST(StreamClientsTest, AStalledClientKeepsOnlyWhatItsQueueHolds) {
  StreamClients clients;
  std::vector<std::shared_ptr<ClientQueue>> queues;
  for (std::size_t cap : {kAuditClientQueue, kGraphClientQueue, kHTTPClientQueue}) queues.push_back(clients.Add(cap));
  for (int i = 0; i < 70; ++i) clients.Broadcast("m" + std::to_string(i));
  EXPECT_EQ(queues[0]->Size(), 16u);
  EXPECT_EQ(queues[1]->Size(), 32u);
  EXPECT_EQ(queues[2]->Size(), 64u);
  EXPECT_EQ(*queues[0]->Pop(0ms), "m0");  // the oldest are kept, the later lost
  clients.Remove(queues[0]);
  EXPECT_TRUE(queues[0]->Closed());
  EXPECT_FALSE(queues[0]->TryPut("late"));
  EXPECT_EQ(clients.Count(), 2u);
}

// A writer a stream handler can write to on its own task while the test
// reads what arrived.
class StreamWriter final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    std::lock_guard l(mu_);
    headers_.emplace_back(name, value);
  }
  void WriteHeader(int status) override {
    std::lock_guard l(mu_);
    status_ = status;
  }
  bool Write(std::string_view b) override {
    std::lock_guard l(mu_);
    pending_.append(b);
    return true;
  }
  bool Flush() override {
    {
      std::lock_guard l(mu_);
      sent_ += pending_;
      pending_.clear();
    }
    cv_.notify_all();
    return !gone_;
  }
  bool ClientGone() override { return gone_; }
  void Leave() { gone_ = true; }
  // Waits until `n` flushed events have arrived; the events so far.
  std::vector<std::string> Events(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return Split().size() >= n; });
    return Split();
  }
  std::string Header(std::string_view name) {
    std::lock_guard l(mu_);
    for (const auto& [k, v] : headers_) {
      if (k == name) return v;
    }
    return "";
  }

 private:
  std::vector<std::string> Split() const {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < sent_.size();) {
      const std::size_t end = sent_.find("\n\n", at);
      if (end == std::string::npos) break;
      out.push_back(sent_.substr(at, end + 2 - at));
      at = end + 2;
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 200;
  std::string pending_, sent_;
  std::atomic<bool> gone_{false};
};

class StreamsTest : public testing::ServerFixture {
 protected:
  void TearDown() override {
    for (auto& [w, t] : open_) {
      w->Leave();
      t.join();
    }
  }
  // Opens a stream on its own task; its writer.
  StreamWriter& Open(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto w = std::make_unique<StreamWriter>();
    StreamWriter* raw = w.get();
    headers.emplace_back("Authorization", Bearer());
    headers.emplace_back("Host", "127.0.0.1:8080");
    std::thread t([this, raw, path, headers] {
      Request req;
      req.method = "GET";
      req.target = path;
      req.path = path;
      req.peer = "127.0.0.1:50000";
      req.headers = headers;
      srv_->Handle(req, *raw);
    });
    open_.emplace_back(std::move(w), std::move(t));
    return *raw;
  }
  std::vector<std::pair<std::unique_ptr<StreamWriter>, std::thread>> open_;
};

TEST_F(StreamsTest, AWriterThatCannotFlushIsRefusedUnregistered) {
  for (const std::string path : {"/api/events", "/api/agents/graphs/stream", "/api/stream/http"}) {
    SCOPED_TRACE(path);
    Request req;
    req.method = "GET";
    req.target = req.path = path;
    req.peer = "127.0.0.1:50000";
    req.headers = {{"Host", "127.0.0.1:8080"}, {"Authorization", Bearer()}};
    RecordedResponse w;
    w.flushable = false;
    srv_->Handle(req, w);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "streaming not supported\n");
  }
  const PollStats p = srv_->pollStats();
  EXPECT_EQ(p.sse_clients + p.graph_clients + p.http_stream_clients, 0u);
}

TEST_F(StreamsTest, AuditStreamGreetsWithTheIDSpanThenSendsNewRowsInOneMessage) {
  Insert(*srv_, {ToolRow("a", "t0", "2026-01-01T00:00:00Z"), ToolRow("a", "t1", "2026-01-01T00:00:01Z")});
  std::int64_t cursor = srv_->AuditTick(0);
  StreamWriter& w = Open("/api/events", {{"Origin", "http://localhost:5173"}});
  ASSERT_EQ(w.Events(1).at(0), "data: {\"total\":2,\"type\":\"connected\"}\n\n");
  EXPECT_EQ(w.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(srv_->pollStats().sse_clients, 1u);

  std::vector<audit::Entry> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(ToolRow("a", "n" + std::to_string(i), "2026-01-01T00:01:00Z"));
  Insert(*srv_, twenty);
  cursor = srv_->AuditTick(cursor);
  EXPECT_EQ(cursor, 22);
  const std::vector<std::string> ev = w.Events(2);
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_THAT(ev[1], StartsWith("data: {\"entries\":[{\"ID\":3,"));
  EXPECT_THAT(ev[1], HasSubstr("],\"total\":22,\"type\":\"new_entries\"}\n\n"));
  std::size_t last = 0;
  for (int i = 0; i < 20; ++i) {
    const std::size_t at = ev[1].find("\"ToolName\":\"n" + std::to_string(i) + "\"");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last);
    last = at;
  }
  // A broadcast from elsewhere (the check route's) reaches the same client.
  srv_->Broadcast(R"({"type":"x"})");
  EXPECT_EQ(w.Events(3).at(2), "data: {\"type\":\"x\"}\n\n");

  w.Leave();
  for (int i = 0; i < 100 && srv_->pollStats().sse_clients != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv_->pollStats().sse_clients, 0u);
}

TEST_F(StreamsTest, TicksWithoutClientsOnlyCountThemselves) {
  GraphPollState graph;
  std::int64_t audit_cursor = srv_->AuditTick(0);
  std::int64_t http_cursor = srv_->HTTPStreamTick(0);
  srv_->GraphTick(graph);
  EXPECT_EQ(srv_->pollStats().skipped_no_clients, 1u);  // the graph tick counts every tick
  Insert(*srv_, {ToolRow("a", "t", "2026-01-01T00:00:00Z")});
  audit_cursor = srv_->AuditTick(audit_cursor);
  http_cursor = srv_->HTTPStreamTick(http_cursor);
  srv_->GraphTick(graph);
  EXPECT_EQ(srv_->pollStats().skipped_no_clients, 4u);
  EXPECT_EQ(audit_cursor, 1);
  EXPECT_EQ(http_cursor, 1);
  EXPECT_EQ(graph.total, -1);
  srv_->AuditTick(audit_cursor);
  srv_->HTTPStreamTick(http_cursor);
  EXPECT_EQ(srv_->pollStats().skipped_no_clients, 4u);  // nothing new: nothing counted
}

TEST_F(StreamsTest, GraphStreamAnnouncesNewAndChangedGraphs) {
  Insert(*srv_, {ToolRow("a", "read_file", "2026-01-01T00:00:00Z")});
  StreamWriter& w = Open("/api/agents/graphs/stream");
  std::vector<std::string> ev = w.Events(2);
  ASSERT_EQ(ev.at(0), "data: {\"type\":\"connected\"}\n\n");
  EXPECT_THAT(ev.at(1), StartsWith("data: {\"graph\":{\"id\":\"" + StableHash("a") + "\""));
  EXPECT_THAT(ev.at(1), HasSubstr("\"type\":\"graph_new\"}\n\n"));

  GraphPollState st;
  srv_->GraphTick(st);  // after a time without clients every graph is new again
  ev = w.Events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_THAT(ev[2], HasSubstr("\"type\":\"graph_new\""));
  srv_->GraphTick(st);  // the ring did not grow: nothing
  // The ring grows by a row of another agent; graph "a" keeps its node
  // count and times, and only its status differs from the one last sent.
  audit::Entry other = ToolRow("b", "", "2026-01-01T00:00:01Z");
  other.tool_name.reset();
  Insert(*srv_, {other});
  st.last[0].Status = "failed";
  srv_->GraphTick(st);
  ev = w.Events(5);
  ASSERT_EQ(ev.size(), 5u) << ev.back();
  EXPECT_THAT(ev[3], HasSubstr("\"rootAgentId\":\"b\""));
  EXPECT_THAT(ev[3], HasSubstr("\"type\":\"graph_new\""));
  EXPECT_THAT(ev[4], HasSubstr("\"rootAgentId\":\"a\""));
  EXPECT_THAT(ev[4], HasSubstr("\"type\":\"graph_update\""));
}

TEST_F(StreamsTest, HTTPStreamSendsEventsAndTheGraphAfterEachGrowth) {
  StreamWriter& w = Open("/api/stream/http");
  ASSERT_EQ(w.Events(1).at(0), "data: {\"graph\":null,\"type\":\"connected\"}\n\n");
  std::int64_t cursor = srv_->HTTPStreamTick(0);
  audit::Entry http;
  http.timestamp = "2026-01-01T00:00:00Z";
  http.server_name = "api.example";
  http.direction = "request";
  http.method = "POST";
  http.verdict = "allow";
  http.tool_name = "http:api.example:post.v1";
  http.arguments_json = R"({"url":"https://api.example/v1","method":"POST"})";
  Insert(*srv_, {http});
  cursor = srv_->HTTPStreamTick(cursor);
  std::vector<std::string> ev = w.Events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1],
            "data: {\"event\":{\"type\":\"http_request\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"domain\":"
            "\"api.example\",\"action\":\"http:api.example:post.v1\",\"method\":\"POST\",\"url\":"
            "\"https://api.example/v1\",\"riskScore\":0,\"riskLevel\":\"low\",\"verdict\":\"allow\"},"
            "\"type\":\"http_event\"}\n\n");
  EXPECT_THAT(ev[2], StartsWith("data: {\"graph\":{\"id\":\"http-stream\""));
  EXPECT_THAT(ev[2], HasSubstr("\"type\":\"graph_update\"}\n\n"));
  // A row that is not HTTP traffic still refreshes the graph.
  Insert(*srv_, {ToolRow("a", "read_file", "2026-01-01T00:00:01Z")});
  srv_->HTTPStreamTick(cursor);
  ev = w.Events(4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_THAT(ev[3], HasSubstr("\"type\":\"graph_update\""));
}

}  // namespace
}  // namespace tovra::dashboard
