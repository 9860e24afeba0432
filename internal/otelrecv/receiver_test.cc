#include "internal/otelrecv/receiver.h"

#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "internal/otelrecv/test_support.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace tovra::otelrecv {
namespace {

using ::testing::HasSubstr;
using testing::Dial;
using testing::DropsFixture;
using testing::Exchange;
using testing::FakePeers;
using testing::Post;
using testing::RawResponse;
using testing::SendAll;

constexpr std::string_view kJSON = "application/json";

// A receiver on port 0 whose every sender is pid 4242 with the user id the
// test sets.
class ReceiverTest : public DropsFixture {
 protected:
  void StartReceiver(Sink sink = nullptr) {
    Config cfg;
    cfg.grpc_addr = "127.0.0.1:0";
    cfg.http_addr = "127.0.0.1:0";
    cfg.org_id = "org";
    cfg.peers = peers_;
    cfg.peer_start = [](std::int64_t) { return std::optional<std::int64_t>(1); };
    cfg.peer_uid = [this](std::int64_t) { return std::optional<std::uint32_t>(uid_.load()); };
    if (!sink) {
      sink = [this](cloud::TovraEvent e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
      };
    }
    recv_ = std::make_unique<Receiver>(std::move(sink), cfg);
    ASSERT_TRUE(recv_->Start(task::Background()));
    http_ = recv_->HTTPListenAddr();
    grpc_ = recv_->GRPCListenAddr();
  }
  void TearDown() override {
    if (recv_) (void)recv_->Stop();
    DropsFixture::TearDown();
  }
  std::size_t Events() {
    std::lock_guard lk(mu_);
    return events_.size();
  }

  std::shared_ptr<FakePeers> peers_ = std::make_shared<FakePeers>(4242);
  std::atomic<std::uint32_t> uid_{0};
  std::unique_ptr<Receiver> recv_;
  std::string http_, grpc_;
  std::mutex mu_;
  std::vector<cloud::TovraEvent> events_;
};

std::string LogsJSON(int records, std::size_t pad = 0) {
  std::string recs;
  for (int i = 0; i < records; ++i) {
    if (i) recs += ",";
    recs += R"({"attributes":[{"key":"event.name","value":{"stringValue":"claude_code.api_request"}},)"
            R"({"key":"pad","value":{"stringValue":")" +
            std::string(pad, 'x') + R"("}}]})";
  }
  return R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)" + recs + "]}]}]}";
}

TEST_F(ReceiverTest, HTTPRefusals) {
  StartReceiver();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool closed;
    std::string drop;
  };
  const std::string ok = LogsJSON(1);
  const std::vector<Case> cases = {
      {"Origin, even empty", Post("/v1/logs", kJSON, ok, "Origin: \r\n"), 403,
       "refused: a request with an Origin header comes from a browser, and this receiver serves OTLP exporters only\n",
       true, "browser_origin"},
      {"LAN host", Post("/v1/logs", kJSON, ok, "", "192.168.1.7:4318"), 403,
       "refused: the Host header must name a loopback address (127.0.0.1, ::1 or localhost)\n", true,
       "host_not_loopback"},
      {"unknown path before method", "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404,
       "not an OTLP/HTTP export path: POST /v1/logs, /v1/traces or /v1/metrics\n", true, "unknown_path"},
      {"trailing slash", Post("/v1/logs/", kJSON, ok), 404,
       "not an OTLP/HTTP export path: POST /v1/logs, /v1/traces or /v1/metrics\n", true, "unknown_path"},
      {"GET", "GET /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405,
       "method not allowed: OTLP/HTTP exports are POST\n", true, "method_not_allowed"},
      {"text/plain", Post("/v1/logs", "text/plain", ok), 415,
       "unsupported Content-Type: send application/x-protobuf or application/json\n", true,
       "unsupported_content_type"},
      {"br", Post("/v1/logs", kJSON, ok, "Content-Encoding: br\r\n"), 415,
       "unsupported Content-Encoding: this receiver reads identity and gzip only\n", true,
       "unsupported_content_encoding"},
      {"not gzip", Post("/v1/logs", kJSON, ok, "Content-Encoding: gzip\r\n"), 400,
       "the body is not a valid gzip stream\n", false, "decompress_failed"},
      {"empty JSON body", Post("/v1/logs", kJSON, ""), 400,
       "the body does not decode as this path's OTLP export request\n", false, "decode_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = Dropped("otel_http", c.drop);
    RawResponse r = Exchange(http_, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.closed, c.closed);
    EXPECT_EQ(Dropped("otel_http", c.drop), before + 1);
    if (c.status == 405) EXPECT_EQ(r.headers["allow"], "POST");
  }
  EXPECT_EQ(Events(), 0u);
}

TEST_F(ReceiverTest, HTTPExports) {
  StartReceiver();
  // Admitted: two doubled slashes and an escaped letter still reach the logs route.
  RawResponse r = Exchange(http_, Post("/v1//%6Cogs", kJSON, LogsJSON(2)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(Events(), 2u);
  // Three records past the bound: a partial success of 3.
  r = Exchange(http_, Post("/v1/logs", kJSON, LogsJSON(3, 70000)));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("rejectedLogRecords":"3")"));
  EXPECT_EQ(Dropped("otel_record", "record_oversize"), 3u);
  // Metrics: 3 metric entries counted and dropped.
  const std::string metrics =
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"a"},{"name":"b"},{"name":"c"}]}]}]})";
  r = Exchange(http_, Post("/v1/metrics", kJSON, metrics));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(recv_->MetricsDropped(), 3u);
  // An empty object decodes to nothing: accepted, counted as no_items.
  r = Exchange(http_, Post("/v1/traces", kJSON, "{}"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Dropped("otel_http", "no_items"), 1u);
  // An empty protobuf body is an empty request.
  r = Exchange(http_, Post("/v1/traces", "application/x-protobuf", ""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Dropped("otel_http", "no_items"), 2u);
  EXPECT_EQ(recv_->Stats(), (std::pair<std::uint64_t, std::uint64_t>(5, 2)));
  EXPECT_EQ(Events(), 2u);
}

TEST_F(ReceiverTest, HTTPAdmission) {
  StartReceiver();
  uid_ = 1000;  // not root: the default admission refuses it
  RawResponse r = Exchange(http_, Post("/v1/logs", kJSON, LogsJSON(1)));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "sender not admitted: the connection's owner is not root, the console user or a logged-in user\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(recv_->Refused(), 1u);
  EXPECT_EQ(Dropped("otel_session", "peer_refused_untrusted"), 1u);
  peers_->fail = true;
  r = Exchange(http_, Post("/v1/logs", kJSON, LogsJSON(1)));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["retry-after"], "1");
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(Dropped("otel_session", "peer_refused_unresolved"), 1u);
  EXPECT_EQ(recv_->Refused(), 1u);
  EXPECT_EQ(Events(), 0u);
}

TEST_F(ReceiverTest, HTTPBodyBound) {
  StartReceiver();
  const std::string exact(33554432, ' ');
  RawResponse r = Exchange(http_, Post("/v1/logs", kJSON, exact));
  EXPECT_EQ(r.status, 400);  // read whole, then it does not decode
  r = Exchange(http_, Post("/v1/logs", kJSON, exact + " "));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "payload too large\n");
  EXPECT_TRUE(r.closed);
}

TEST_F(ReceiverTest, InFlightCap) {
  std::latch release(1);
  std::atomic<int> inside{0};
  StartReceiver([&](cloud::TovraEvent) {
    inside.fetch_add(1);
    release.wait();
  });
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    const int fd = Dial(http_);
    ASSERT_GE(fd, 0);
    SendAll(fd, Post("/v1/logs", kJSON, LogsJSON(1)));
    fds.push_back(fd);
  }
  for (int i = 0; i < 200 && inside.load() < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(inside.load(), 64);
  RawResponse r = Exchange(http_, Post("/v1/logs", kJSON, LogsJSON(1)));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "too many requests in flight; retry\n");
  EXPECT_EQ(r.headers["retry-after"], "1");
  EXPECT_FALSE(r.closed);
  release.count_down();
  for (int fd : fds) {
    EXPECT_EQ(testing::ReadResponse(fd).status, 200);
    ::close(fd);
  }
}

TEST_F(ReceiverTest, GRPCExports) {
  StartReceiver();
  auto ch = grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials());
  auto stub = otlp_collector_logs::LogsService::NewStub(ch);
  otlp_collector_logs::ExportLogsServiceRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 2; ++i) {
    auto* rec = sl->add_log_records();
    rec->set_event_name("claude_code.api_request");
  }
  for (int i = 0; i < 3; ++i) {
    auto* rec = sl->add_log_records();
    rec->set_event_name("big");
    rec->mutable_body()->set_string_value(std::string(70000, 'x'));
  }
  otlp_collector_logs::ExportLogsServiceResponse resp;
  grpc::ClientContext ctx;
  grpc::Status st = stub->Export(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.partial_success().rejected_log_records(), 3);
  EXPECT_EQ(Events(), 2u);
  // Two exports on one connection: one owner lookup.
  grpc::ClientContext ctx2;
  ASSERT_TRUE(stub->Export(&ctx2, req, &resp).ok());
  EXPECT_EQ(peers_->lookups.load(), 1);
  EXPECT_EQ(Dropped("otel_grpc", "http1_request"), 0u);

  auto metrics = otlp_collector_metrics::MetricsService::NewStub(ch);
  otlp_collector_metrics::ExportMetricsServiceRequest mreq;
  auto* sm = mreq.add_resource_metrics()->add_scope_metrics();
  for (int i = 0; i < 3; ++i) sm->add_metrics()->set_name("m");
  otlp_collector_metrics::ExportMetricsServiceResponse mresp;
  grpc::ClientContext ctx3;
  ASSERT_TRUE(metrics->Export(&ctx3, mreq, &mresp).ok());
  EXPECT_EQ(recv_->MetricsDropped(), 3u);

  // A method nobody serves.
  grpc::GenericStub generic(ch);
  grpc::ClientContext ctx4;
  grpc::Slice payload(std::string("\x0a\x00"));
  grpc::ByteBuffer in(&payload, 1), out;
  grpc::Status unk;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  generic.UnaryCall(&ctx4, "/opentelemetry.proto.collector.profiles.v1.ProfilesService/Export", grpc::StubOptions(),
                    &in, &out, [&](grpc::Status s) {
                      std::lock_guard lk(m);
                      unk = s;
                      done = true;
                      cv.notify_all();
                    });
  std::unique_lock lk(m);
  cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; });
  EXPECT_EQ(unk.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(unk.error_message(), HasSubstr("is not served"));
  EXPECT_EQ(Dropped("otel_grpc", "unknown_service"), 1u);

  uid_ = 1000;
  auto ch2 = grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials());
  auto stub2 = otlp_collector_logs::LogsService::NewStub(ch2);
  grpc::ClientContext ctx5;
  // Another connection (a fresh channel args set) is looked up afresh.
  grpc::ChannelArguments args;
  args.SetInt("tovra.test.fresh", 1);
  auto ch3 = grpc::CreateCustomChannel(grpc_, grpc::InsecureChannelCredentials(), args);
  st = otlp_collector_logs::LogsService::NewStub(ch3)->Export(&ctx5, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(recv_->Refused(), 1u);
}

// A message past the 4 MiB bound fails RESOURCE_EXHAUSTED before any
// handler runs.
TEST_F(ReceiverTest, GRPCMessageBound) {
  StartReceiver();
  auto stub = otlp_collector_logs::LogsService::NewStub(grpc::CreateCustomChannel(
      grpc_, grpc::InsecureChannelCredentials(), [] {
        grpc::ChannelArguments a;
        a.SetMaxSendMessageSize(-1);
        return a;
      }()));
  otlp_collector_logs::ExportLogsServiceRequest req;
  req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value(
      std::string(5 << 20, 'x'));
  otlp_collector_logs::ExportLogsServiceResponse resp;
  grpc::ClientContext ctx;
  EXPECT_EQ(stub->Export(&ctx, req, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(Events(), 0u);
}

TEST_F(ReceiverTest, HTTP1OnTheGRPCPortCountedOnce) {
  StartReceiver();
  const std::string req = Post("/v1/logs", kJSON, "{}");
  const int fd = Dial(grpc_);
  ASSERT_GE(fd, 0);
  for (char c : req.substr(0, 12)) {
    SendAll(fd, std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 100 && Dropped("otel_grpc", "http1_request") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SendAll(fd, req.substr(12));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(fd);
  EXPECT_EQ(Dropped("otel_grpc", "http1_request"), 1u);
  // Four bytes that stop matching end the sniff without a count.
  const int fd2 = Dial(grpc_);
  SendAll(fd2, "PUTX");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(fd2);
  EXPECT_EQ(Dropped("otel_grpc", "http1_request"), 1u);
}

// Stop while a handler never returns: 2 s of graceful stop, every
// connection closed, 2 s more, then the task is abandoned holding what it
// uses; releasing the handler afterwards touches nothing freed.
TEST_F(ReceiverTest, StopAbandonsAStuckHandler) {
  auto release = std::make_shared<std::latch>(1);
  auto inside = std::make_shared<std::atomic<bool>>(false);
  StartReceiver([release, inside](cloud::TovraEvent) {
    inside->store(true);
    release->wait();
  });
  auto ch = grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials());
  auto stub = otlp_collector_logs::LogsService::NewStub(ch);
  std::thread caller([&] {
    otlp_collector_logs::ExportLogsServiceRequest req;
    req.add_resource_logs()->add_scope_logs()->add_log_records()->set_event_name("x");
    otlp_collector_logs::ExportLogsServiceResponse resp;
    grpc::ClientContext ctx;
    (void)stub->Export(&ctx, req, &resp);
  });
  for (int i = 0; i < 200 && !inside->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(inside->load());
  const auto t0 = std::chrono::steady_clock::now();
  Status st = recv_->Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("closed the 1 gRPC connection(s) still open, and 2s later a handler was "
                                           "still running: abandoned it"));
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  recv_.reset();  // the receiver handle goes; the abandoned task keeps its state
  release->count_down();
  caller.join();
}

TEST(ReceiverStartTest, Wiring) {
  Receiver none([](cloud::TovraEvent) {}, Config{});
  EXPECT_TRUE(none.Start(task::Background()));
  EXPECT_TRUE(none.Stop());

  Receiver no_sink(nullptr, Config{});
  EXPECT_EQ(no_sink.Start(task::Background()).error().Text(), "otelrecv: nil sink");

  Config listener;
  listener.http_addr = "127.0.0.1:0";
  Receiver no_peers([](cloud::TovraEvent) {}, listener);
  EXPECT_THAT(no_peers.Start(task::Background()).error().Text(), HasSubstr("a listener is configured without a peer"));

  Config lan;
  lan.grpc_addr = "0.0.0.0:0";
  lan.peers = std::make_shared<FakePeers>(1);
  Receiver refused([](cloud::TovraEvent) {}, lan);
  EXPECT_TRUE(refused.Start(task::Background()));
  EXPECT_EQ(refused.GRPCListenAddr(), "");
  ASSERT_EQ(refused.RefusedListeners().size(), 1u);
  EXPECT_THAT(refused.RefusedListeners()[0], HasSubstr("is not loopback"));
}

}  // namespace
}  // namespace tovra::otelrecv
