#include "internal/eslistener/frames.h"

#include <gtest/gtest.h>

#include "internal/eslistener/drop_reasons.h"

namespace tovra::eslistener {
namespace {

ESEvent Event(std::string_view json) {
  auto e = DecodeESEvent(json);
  EXPECT_TRUE(e) << (e ? "" : e.error().Text());
  return e ? *e : ESEvent{};
}

TEST(ESEventSchema, Cases) {
  struct Case {
    const char* name;
    const char* json;
    int want;
  };
  const std::vector<Case> cases = {
      {"exec complete",
       R"({"v":1,"type":"exec","pid":10,"pid_version":3,"frame_schema":2,"token":{"pid":10,"pid_version":3},)"
       R"("kernel_time_ns":5,"exec_target":{"path":"/bin/ls","token":{"pid":10,"pid_version":4}}})",
       2},
      {"exec without target",
       R"({"v":1,"type":"exec","pid":10,"pid_version":3,"frame_schema":2,"token":{"pid":10,"pid_version":3},)"
       R"("kernel_time_ns":5})",
       1},
      {"exec target of another pid",
       R"({"v":1,"type":"exec","pid":10,"frame_schema":2,"token":{"pid":10},"kernel_time_ns":5,)"
       R"("exec_target":{"path":"/bin/ls","token":{"pid":11}}})",
       1},
      {"connect complete",
       R"({"v":1,"type":"connect","pid":10,"frame_schema":2,"token":{"pid":10},"kernel_time_ns":5})", 2},
      {"claims schema 1", R"({"v":1,"type":"connect","pid":10,"frame_schema":1,"token":{"pid":10},"kernel_time_ns":5})",
       1},
      {"no token", R"({"v":1,"type":"connect","pid":10,"frame_schema":2,"kernel_time_ns":5})", 1},
      {"zero kernel time", R"({"v":1,"type":"connect","pid":10,"frame_schema":2,"token":{"pid":10}})", 1},
      {"token pid version differs",
       R"({"v":1,"type":"open","pid":10,"pid_version":2,"frame_schema":2,"token":{"pid":10,"pid_version":1},)"
       R"("kernel_time_ns":5})",
       1},
      {"fork without child", R"({"v":1,"type":"fork","pid":10,"frame_schema":2,"token":{"pid":10},"kernel_time_ns":5})",
       1},
      {"fork with child",
       R"({"v":1,"type":"fork","pid":10,"frame_schema":2,"token":{"pid":10},"kernel_time_ns":5,)"
       R"("fork_child":{"token":{"pid":11,"pid_version":1},"ppid":10,"original_ppid":10}})",
       2},
  };
  for (const Case& c : cases) EXPECT_EQ(Event(c.json).Schema(), c.want) << c.name;
}

TEST(ESEventCarried, ClampedByKind) {
  struct Case {
    const char* type;
    std::int64_t elided, coalesced;
    std::int64_t reads, writes;
  };
  const std::vector<Case> cases = {
      {"open", -5, 0, 0, 0},
      {"open", 30000000000, 0, 25600000000, 0},
      {"open", 7, 7, 7, 0},
      {"write", 30000000000, 20000000000, 0, 12800000000},
      {"exit", 0, 20000000000, 0, 12800000000},
      {"close", 0, 20000000000, 0, 0},
  };
  for (const Case& c : cases) {
    ESEvent e;
    e.type = c.type;
    e.elided_reads = c.elided;
    e.coalesced_writes = c.coalesced;
    EXPECT_EQ(e.CarriedReads(), c.reads) << c.type;
    EXPECT_EQ(e.CarriedWrites(), c.writes) << c.type;
  }
}

TEST(ESEventKernelTime, PositiveOnly) {
  ESEvent e;
  EXPECT_FALSE(e.KernelTime());
  e.kernel_time_ns = 1767225600123456789;
  ASSERT_TRUE(e.KernelTime());
  EXPECT_EQ(e.KernelTime()->time_since_epoch(), std::chrono::nanoseconds(1767225600123456789));
}

TEST(ESHeartbeatReports, DeliveryLossAndReadFilter) {
  auto hb = DecodeESHeartbeat(R"({"v":1,"type":"hb","delivery_loss":  null  ,"v1_read_filter":{}})");
  ASSERT_TRUE(hb) << hb.error().Text();
  auto loss = hb->ParseDeliveryLoss();
  ASSERT_TRUE(loss);
  EXPECT_FALSE(*loss);
  ESHeartbeat spaced;
  spaced.delivery_loss = "  null ";
  ASSERT_TRUE(spaced.ParseDeliveryLoss());
  EXPECT_FALSE(*spaced.ParseDeliveryLoss());
  auto rf = hb->ParseV1ReadFilter();
  ASSERT_FALSE(rf);
  EXPECT_TRUE(Is(rf.error(), kErrReadFilterIncomplete));

  auto full = DecodeESHeartbeat(
      R"({"v":1,"type":"hb","rss_mb":40,"event_counts":{"exec":3},"auth":{"armed":true,"serial":4},)"
      R"("boot_id":"b1","delivery_loss":{"ring_dropped":5,"spool_refused":1,"spool_failed":2,"spool_discarded_bytes":9},)"
      R"("v1_read_filter":{"armed":false,"rule_version":0}})");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->event_counts.at("exec"), 3u);
  ASSERT_TRUE(full->auth);
  EXPECT_EQ(full->auth->serial, 4);
  auto dl = full->ParseDeliveryLoss();
  ASSERT_TRUE(dl && *dl);
  EXPECT_EQ((*dl)->ring_dropped, 5u);
  EXPECT_EQ((*dl)->spool_discarded_bytes, 9u);
  auto r = full->ParseV1ReadFilter();
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->armed);
  EXPECT_EQ((*r)->rule_version, 0);

  ESHeartbeat bad;
  bad.delivery_loss = R"({"ring_dropped":"x"})";
  EXPECT_FALSE(bad.ParseDeliveryLoss());
}

TEST(ESEventToAgentAction, ByKind) {
  struct Case {
    const char* json;
    std::optional<std::string> action;
    std::string path, addr;
    std::uint16_t port;
  };
  const std::string common = R"("pid":7,"ppid":3,"timestamp":"2026-01-01T00:00:00.5Z","process":{"path":"/bin/sh"},)"
                             R"("agent_match":{"matched":true,"platform":"codex"})";
  auto j = [&](std::string rest) { return "{" + common + "," + rest + "}"; };
  const std::vector<Case> cases = {
      {R"("type":"exec")", "BASH_EXECUTION", "/bin/sh", "", 0},
      {R"("type":"fork")", "PROCESS_FORK", "/bin/sh", "", 0},
      {R"("type":"open","event":{"file":{"path":"/a"}})", "FILE_READ", "/a", "", 0},
      {R"("type":"open")", "FILE_READ", "", "", 0},
      {R"("type":"close","event":{"file":{"path":"/a"}})", std::nullopt, "", "", 0},
      {R"("type":"close","event":{"file":{"path":"/a","modified":false}})", std::nullopt, "", "", 0},
      {R"("type":"close","event":{"file":{"path":"/a","modified":true}})", "FILE_WRITE", "/a", "", 0},
      {R"("type":"create","event":{"file":{"path":"/n"}})", "FILE_WRITE", "/n", "", 0},
      {R"("type":"rename","event":{"file":{"path":"/r","prev_path":"/q"}})", "FILE_RENAME", "/r", "", 0},
      {R"("type":"unlink","event":{"file":{"path":"/u"}})", "FILE_DELETE", "/u", "", 0},
      {R"("type":"connect","event":{"network":{"remote_addr":"10.0.0.1","remote_port":443}})", "HTTP_REQUEST", "",
       "10.0.0.1", 443},
      {R"("type":"connect")", "HTTP_REQUEST", "", "", 0},
      {R"("type":"exit")", std::nullopt, "", "", 0},
      {R"("type":"write","event":{"file":{"path":"/a"}})", std::nullopt, "", "", 0},
  };
  for (const Case& c : cases) {
    const ESEvent e = Event(j(c.json));
    auto a = ToAgentAction(e);
    ASSERT_EQ(a.has_value(), c.action.has_value()) << c.json;
    if (!a) continue;
    EXPECT_EQ(a->action_type, *c.action) << c.json;
    EXPECT_EQ(a->path, c.path) << c.json;
    EXPECT_EQ(a->addr, c.addr);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->pid, 7u);
    EXPECT_EQ(a->ppid, 3u);
    EXPECT_EQ(a->agent_name, "codex");
    EXPECT_FALSE(a->blocked);
    EXPECT_EQ(a->size, 0);
    EXPECT_EQ(a->timestamp.time_since_epoch(), std::chrono::milliseconds(1767225600500));
  }
}

TEST(AgentMatch, RootOnlyOutsideLineage) {
  struct Case {
    ESAgentMatch m;
    bool want;
  };
  const std::vector<Case> cases = {
      {{true, "claude", "child_inherit"}, false}, {{true, "claude", "watched"}, false},
      {{true, "claude", "parent_is_agent"}, false}, {{true, "claude", "binary_path"}, true},
      {{true, "", "binary_path"}, false},          {{false, "claude", "binary_path"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRootAgentMatch(c.m), c.want) << c.m.match_reason;
}

TEST(FrameDecoders, BadFramesGiveTheirErrorAndDropReason) {
  struct Case {
    FrameKind kind;
    std::function<Status(std::string_view)> decode;
    const char* bad;
    const char* layer;
    const char* reason;
  };
  auto st = [](auto f) {
    return [f](std::string_view t) -> Status {
      auto r = f(t);
      if (!r) return Fail(r.error());
      return {};
    };
  };
  const std::vector<Case> cases = {
      {FrameKind::kESEvent, st(DecodeESEvent), R"({"v":1,"pid":"seven"})", "es_decode", "malformed"},
      {FrameKind::kESHeartbeat, st(DecodeESHeartbeat), R"({"rss_mb":[1]})", "extension_heartbeat", "es_malformed"},
      {FrameKind::kNEHeartbeat, st(DecodeNEHeartbeat), R"({"timestamp":"yesterday"})", "extension_heartbeat",
       "ne_malformed"},
      {FrameKind::kNEFlow, st(DecodeNEFlowEvent), "{", "ne_decode", "ne_flow_malformed"},
      {FrameKind::kNEHTTP, st(DecodeNEHTTPEvent), R"({"http_status":true})", "ne_decode", "ne_http_malformed"},
      {FrameKind::kNEFilterFlow, st(DecodeNEFilterFlowEvent), R"({"pid_version":99999999999})", "ne_decode",
       "ne_filter_flow_malformed"},
      {FrameKind::kNEFilterHeartbeat, st(DecodeNEFilterHeartbeat), R"({"give_ups":{"a":-1}})", "extension_heartbeat",
       "ne_filter_malformed"},
      {FrameKind::kKernelDeny, st(DecodeKernelDenyFrame), R"({"records":[{"lane":300}]})", "upstream_decode",
       "kernel_deny_malformed"},
      {FrameKind::kModelContact, st(DecodeModelContactFrame), R"([1])", "upstream_decode", "model_contact_malformed"},
      {FrameKind::kLoopbackAttribution, st(DecodeLoopbackAttributionFrame), R"({"local_port":"x"})",
       "upstream_decode", "loopback_attribution_malformed"},
  };
  for (const Case& c : cases) {
    Status s = c.decode(c.bad);
    EXPECT_FALSE(s) << c.bad;
    if (!s) {
      EXPECT_FALSE(s.error().Text().empty());
    }
    const drops::Reason& r = DecodeDropReason(c.kind);
    EXPECT_EQ(r.Layer(), c.layer);
    EXPECT_EQ(r.Name(), c.reason);
  }
}

TEST(FrameDecoders, UpstreamRecordsDecode) {
  auto k = DecodeKernelDenyFrame(
      R"({"type":"kernel_deny","v":1,"dropped":2,"records":[{"ts":9,"lane":1,"rule_index":4,"pid":5,)"
      R"("root_start_us":77,"script_stat":{"dev":1,"ino":2,"mtime":3,"size":4},"path":"/x"}]})");
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->records.size(), 1u);
  EXPECT_EQ(k->records[0].rule_index, 4);
  ASSERT_TRUE(k->records[0].script_stat);
  EXPECT_EQ(k->records[0].script_stat->ino, 2u);
  auto f = DecodeNEFilterHeartbeat(R"({"extension_pid":4,"give_ups":{"b":2,"a":1},"declined":null})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->give_ups.size(), 2u);
}

TEST(DropReasons, VersionVariants) {
  EXPECT_EQ(UnsupportedVersionReason(0).Name(), "unsupported_version_0");
  EXPECT_EQ(UnsupportedVersionReason(9).Name(), "unsupported_version_9");
  EXPECT_EQ(UnsupportedVersionReason(10).Name(), "unsupported_version_other");
  EXPECT_EQ(UnsupportedVersionReason(-1).Name(), "unsupported_version_other");
  EXPECT_EQ(UnsupportedVersionReason(3).Layer(), "es_decode");
  EXPECT_EQ(DropReasons().es_auth_truncated.Class(), drops::Class::kAnalysis);
  EXPECT_EQ(DropReasons().es_auth_bad_length.Class(), drops::Class::kLoss);
}

}  // namespace
}  // namespace tovra::eslistener
