// The endpoints of the control plane: registration and heartbeat, legacy
// policies and the active pack, graphs, agent inventory, MCP artifacts and
// remote commands.
#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/cloud/policy_cache.h"
#include "internal/cloud/tenant_pin_config.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/scan.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/platform/host.h"
#include "internal/platform/machine_identity.h"

namespace tovra::cloud {
namespace {

// The body read past the cap: the call fails naming it.
Status WithinCap(const outbound::Response& resp, std::size_t cap) {
  if (resp.body.size() > cap) return Fail(Errorf("answer body exceeds {} bytes", cap));
  return {};
}

Result<json::Document> ParseBody(std::string_view body) { return json::Parse(body); }

}  // namespace

Error Client::RegisterStatusError(const outbound::Response& resp, const std::string& expected_org) const {
  Error plain = MakeStatusError("register", resp.status);
  if (resp.status != 409) return plain;
  const std::string_view head = std::string_view(resp.body).substr(0, kRefusalBodyCap);
  const std::size_t end = json::scan::LeadingObjectEnd(head);
  if (end == std::string_view::npos) return plain;
  auto doc = json::Parse(head.substr(0, end));
  if (!doc) return plain;
  std::string code;
  std::string token_org;
  json::Fields f("registerRefusal");
  f.String("code", &code).String("token_org_id", &token_org);
  if (!f.Decode(doc->Root())) return plain;
  if (code != "tenant_pin_mismatch") return plain;
  auto normalized = NormalizeTenantOrgID(token_org);
  return MakeTenantPinMismatchError(expected_org, normalized ? *normalized : std::string());
}

Result<RegisterResult> Client::Register(std::string_view agent_version) {
  auto host = platform::HostName();
  const std::string expected = ExpectedOrgID();
  json::Writer w;
  w.BeginObject();
  w.StringField("machine_id", machine_id_);
  w.StringField("hostname", host ? *host : std::string());
  w.StringField("os", platform::HostOSName());
  w.StringField("arch", platform::HostArch());
  w.StringField("agent_version", agent_version);
  w.StringField("ip_address", IPAddress(), json::Omit::kEmpty);
  w.StringField("serial_number", platform::MachineGUID(), json::Omit::kEmpty);
  w.StringField("mac_address", platform::PrimaryMAC(), json::Omit::kEmpty);
  w.StringField("signing_pubkey", SigningPubkey(), json::Omit::kEmpty);
  w.StringField("expected_org_id", expected, json::Omit::kEmpty);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal register request"));
  auto req = NewOriginRequest(api_url_, "POST", api_url_ + "/v1/machines/register", std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create register request"));
  if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create register request"));
  auto resp = Send(*req, kDefaultAnswerCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "register request failed"));
  if (resp->status != 200 && resp->status != 201) return Fail(RegisterStatusError(*resp, expected));
  if (auto st = WithinCap(*resp, kDefaultAnswerCap); !st) return Fail(Wrap(st.error(), "decode register response"));
  auto doc = ParseBody(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "decode register response"));
  RegisterResult out;
  json::Fields f("registerResponse");
  f.String("machine_id", &out.machine_id).String("org_id", &out.org_id).String("service_token", &out.service_token);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "decode register response"));
  SetCloudUUID(out.machine_id);
  log::Info("registered with cloud: machine_id={}, cloud_uuid={}", machine_id_, out.machine_id);
  return out;
}

Status DecodeHeartbeatResult(std::string_view body, HeartbeatResult* out) {
  auto doc = json::Parse(body);
  if (!doc) {
    out->pack_enforcement = packflag::kUnstated;
    return Fail(doc.error());
  }
  std::optional<bool> enforcement;
  json::Fields f("HeartbeatResult");
  f.String("config_version", &out->config_version)
      .String("policy_hash", &out->policy_hash)
      .String("latest_version", &out->latest_version)
      .StringList("domains", &out->domains)
      .String("org_id", &out->org_id)
      .Raw("accepted_tamper_fields", &out->accepted_tamper_fields)
      .Bool("commands_pending", &out->commands_pending)
      .OptBool("pack_enforcement_enabled", &enforcement);
  Status st = f.Decode(doc->Root());
  out->pack_enforcement = packflag::FromWire(enforcement);
  return st;
}

Result<std::optional<HeartbeatResult>> Client::Heartbeat(const HeartbeatInput& in) {
  const std::string cloud_id = CloudUUID();
  if (cloud_id.empty()) return std::optional<HeartbeatResult>();
  json::Writer w;
  w.BeginObject();
  w.StringField("agent_version", in.agent_version);
  w.IntField("uptime", in.uptime_seconds);
  w.IntField("active_agents", in.active_agents);
  w.IntField("events_today", in.events_today);
  w.StringField("ip_address", IPAddress(), json::Omit::kEmpty);
  w.StringField("console_user", platform::ConsoleUser(), json::Omit::kEmpty);
  if (in.tamper) {
    // The control plane takes neither field from a heartbeat; the caller's
    // record keeps them.
    tamper::Status sent = *in.tamper;
    sent.update_channel.clear();
    sent.ca_not_after.clear();
    w.Key("tamper_status");
    tamper::Write(w, sent);
  }
  if (in.extensions) w.RawField("extensions", *in.extensions);
  if (in.device_key) w.RawField("device_key", *in.device_key);
  const std::optional<HeartbeatPack> pack = AdoptedPack();
  if (auto cohort = ReportedCohort(pack)) w.StringField("cohort", *cohort, json::Omit::kEmpty);
  if (pack) {
    w.IntField("pack_serial", pack->serial);
    w.StringField("pack_digest", pack->digest);
    if (pack->inherited_rule_count > 0) w.IntField("inherited_rule_count", pack->inherited_rule_count);
  }
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal heartbeat"));
  auto req = NewOriginRequest(api_url_, "POST",
                              api_url_ + "/v1/machines/" + EscapePathSegment(cloud_id) + "/heartbeat", std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create heartbeat request"));
  if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create heartbeat request"));
  auto resp = Send(*req, kDefaultAnswerCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "heartbeat request failed"));
  HeartbeatResult result;
  if (resp->status == 200) {
    Status decoded = WithinCap(*resp, kDefaultAnswerCap);
    if (decoded) decoded = DecodeHeartbeatResult(resp->body, &result);
    if (!decoded) {
      result.pack_enforcement = packflag::kUnstated;
      log::Warn(
          "heartbeat response did not decode ({}) — the fields that did decode are kept, and the tenant "
          "pack-enforcement flag stays UNSTATED for this tick",
          decoded.error());
    } else {
      LearnAcceptedTamperFields(result.accepted_tamper_fields);
    }
  } else if (resp->status != 204) {
    return Fail(MakeStatusError("heartbeat", resp->status));
  }
  log::Debug("heartbeat sent: uptime={}s, agents={}, events={}, policy_hash={}", in.uptime_seconds, in.active_agents,
             in.events_today, result.policy_hash);
  return std::optional<HeartbeatResult>(std::move(result));
}

Result<PoliciesResult> Client::FetchPoliciesWithOrg(std::string_view etag) {
  PoliciesResult out;
  const std::string cloud_id = CloudUUID();
  if (cloud_id.empty()) return out;
  auto req = NewOriginRequest(api_url_, "GET", api_url_ + "/v1/machines/" + EscapePathSegment(cloud_id) + "/policies",
                              std::nullopt);
  if (!req) return Fail(Wrap(req.error(), "create policies request"));
  if (auto st = SetBearer(*req, false); !st) return Fail(Wrap(st.error(), "create policies request"));
  if (!etag.empty()) {
    if (auto st = req->header.Set("If-None-Match", etag); !st) return Fail(Wrap(st.error(), "create policies request"));
  }
  auto resp = Send(*req, kPolicyListCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "policies request failed"));
  if (resp->status == 304) {
    out.etag = std::string(etag);
    return out;
  }
  if (resp->status != 200) return Fail(Errorf("policies fetch returned status {}", resp->status));
  if (auto st = WithinCap(*resp, kPolicyListCap); !st) return Fail(Wrap(st.error(), "decode policies response"));
  auto list = DecodeCloudPolicyList(resp->body);
  if (!list) return Fail(Wrap(list.error(), "decode policies response"));
  out.policies = std::move(*list);
  out.etag = resp->header.Get("ETag");
  if (out.etag.empty()) out.etag = std::string(etag);
  out.org_id = resp->header.Get("X-Tovra-Org-Id");
  out.fetched = true;
  log::Info("fetched {} cloud policies (etag={})", out.policies.size(), out.etag);
  return out;
}

Result<ActivePack> Client::FetchActivePack(std::string_view digest) { return FetchActivePackImpl(digest, false); }
Result<ActivePack> Client::FetchActivePackTier1(std::string_view digest) { return FetchActivePackImpl(digest, true); }

Result<ActivePack> Client::FetchActivePackImpl(std::string_view digest, bool tier1) {
  std::string query;
  if (auto cohort = ReportedCohort(AdoptedPack())) query += "cohort=" + QueryEscape(*cohort) + "&";
  query += fmt::format("pack_wire={}", kPackWireVersion);
  if (tier1) query += "&pack_wire_serve=1";
  auto req = NewOriginRequest(api_url_, "GET", api_url_ + "/v1/policy-packs/active?" + query, std::nullopt);
  if (!req) return Fail(Wrap(req.error(), "create active-pack request"));
  Status st = SetBearer(*req, false);
  if (st) st = req->header.Set("X-Tovra-Pack-Wire", std::to_string(kPackWireVersion));
  if (st && tier1) st = req->header.Set("X-Tovra-Pack-Wire-Serve", "1");
  if (st && !digest.empty()) st = req->header.Set("If-None-Match", digest);
  if (!st) return Fail(Wrap(st.error(), "create active-pack request"));
  auto resp = Send(*req, kActivePackCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "active-pack request failed"));
  ActivePack out;
  if (resp->status == 304) {
    out.digest = std::string(digest);
    out.not_modified = true;
    return out;
  }
  if (resp->status != 200) return Fail(MakeStatusError("policy-pack", resp->status));
  if (resp->body.size() > kActivePackCap) {
    return Fail(Errorf("active-pack body exceeds {} bytes — refusing", kActivePackCap));
  }
  out.digest = NormalizeETag(resp->header.Get("ETag"));
  if (out.digest.empty()) {
    return Fail(Error("active-pack 200 carried no ETag — a pack with no claimed digest cannot be verified"));
  }
  out.signature = resp->header.Get("X-Tovra-Pack-Signature");
  out.key_id = resp->header.Get("X-Tovra-Pack-Signing-Key-Id");
  const bool signed_pack = !resp->header.Values("X-Tovra-Pack-Signature").empty();
  out.body = std::move(resp->body);
  log::Info("fetched active policy pack ({} bytes, digest={}, signed={})", out.body.size(), out.digest, signed_pack);
  return out;
}

Status Client::PushGraphs(const std::vector<GraphPayload>& graphs) {
  const std::string cloud_id = CloudUUID();
  if (cloud_id.empty()) return {};
  json::Writer w;
  w.BeginObject();
  w.Key("graphs");
  w.BeginArray();
  for (const GraphPayload& g : graphs) {
    w.BeginObject();
    w.StringField("id", g.id);
    w.StringField("root_agent_id", g.root_agent_id);
    w.StringField("root_agent_name", g.root_agent_name);
    w.StringField("status", g.status);
    w.IntField("total_nodes", g.total_nodes);
    w.Key("nodes");
    if (g.nodes.empty()) {
      w.Null();
    } else {
      w.Raw(g.nodes);
    }
    w.StringField("started_at", g.started_at);
    w.StringField("completed_at", g.completed_at, json::Omit::kEmpty);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal graphs"));
  const std::string url = api_url_ + "/v1/machines/" + EscapePathSegment(cloud_id) + "/graphs";
  Status last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) Sleep(std::chrono::seconds(2));
    auto req = NewOriginRequest(api_url_, "POST", url, *body);
    if (!req) return Fail(Wrap(req.error(), "create graphs request"));
    if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create graphs request"));
    auto resp = Send(*req, 0);
    if (!resp) {
      last = Fail(Wrap(resp.error(), "graphs request failed"));
      continue;
    }
    if (resp->status == 200 || resp->status == 201) {
      log::Debug("pushed {} graphs to cloud", graphs.size());
      return {};
    }
    last = Fail(Errorf("graphs push returned status {}", resp->status));
  }
  return last;
}

Status Client::ReportAgentInventory(const std::vector<AgentInventoryEntry>& agents) {
  const std::string cloud_id = CloudUUID();
  if (cloud_id.empty()) return {};
  json::Writer w;
  w.BeginObject();
  w.Key("agents");
  w.BeginArray();
  for (const AgentInventoryEntry& a : agents) {
    w.BeginObject();
    w.StringField("platform", a.platform);
    w.IntField("pid", a.pid);
    w.IntField("ppid", a.ppid, json::Omit::kEmpty);
    w.StringField("binary_path", a.binary_path, json::Omit::kEmpty);
    w.StringField("state", a.state);
    w.DoubleField("cpu_percent", a.cpu_percent, json::Omit::kEmpty);
    w.IntField("memory_mb", a.memory_mb, json::Omit::kEmpty);
    w.StringField("started_at", a.started_at, json::Omit::kEmpty);
    w.StringField("classification", a.classification, json::Omit::kEmpty);
    if (!a.detection_provenance.empty()) {
      w.Key("detection_provenance");
      w.BeginArray();
      for (const auto& p : a.detection_provenance) w.String(p);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal agent inventory"));
  auto req = NewOriginRequest(api_url_, "POST", api_url_ + "/v1/machines/" + EscapePathSegment(cloud_id) + "/agents",
                              std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create agent inventory request"));
  if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create agent inventory request"));
  auto resp = Send(*req, 0);
  if (!resp) return Fail(Wrap(resp.error(), "agent inventory request failed"));
  if (resp->status == 200 || resp->status == 201 || resp->status == 204) {
    log::Debug("reported {} agent processes to cloud", agents.size());
    return {};
  }
  return Fail(Errorf("agent inventory report returned status {}", resp->status));
}

namespace {

void WriteStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteArtifact(json::Writer& w, const WireArtifact& a) {
  w.BeginObject();
  w.StringField("artifact_key", a.artifact_key);
  w.StringField("config_hash", a.config_hash, json::Omit::kEmpty);
  w.StringField("name", a.name);
  w.StringField("client", a.client, json::Omit::kEmpty);
  w.StringField("config_path", a.config_path, json::Omit::kEmpty);
  w.StringField("config_scope", a.config_scope, json::Omit::kEmpty);
  w.StringField("project_path", a.project_path, json::Omit::kEmpty);
  w.StringField("transport", a.transport, json::Omit::kEmpty);
  w.StringField("classification", a.classification);
  WriteStrings(w, "provenance", a.provenance);
  w.StringField("match_reason", a.match_reason, json::Omit::kEmpty);
  if (!a.env_keys.empty()) {
    w.Key("env_keys");
    w.BeginObject();
    for (const auto& [k, v] : a.env_keys) w.StringField(k, v);
    w.EndObject();
  }
  if (a.last_exec_at) w.StringField("last_exec_at", *a.last_exec_at);
  w.StringField("last_exec_path", a.last_exec_path, json::Omit::kEmpty);
  w.StringField("binary_hash", a.binary_hash, json::Omit::kEmpty);
  w.EndObject();
}

void WriteScan(json::Writer& w, const WireScan& s) {
  w.BeginObject();
  if (s.declarations_at) w.StringField("declarations_at", *s.declarations_at);
  w.StringField("exec_window", s.exec_window, json::Omit::kEmpty);
  w.BoolField("exec_lane_live", s.exec_lane_live);
  w.IntField("declared_servers", s.declared_servers);
  w.IntField("declared_running", s.declared_running);
  w.IntField("declared_dormant", s.declared_dormant);
  w.IntField("undeclared_running", s.undeclared_running);
  w.IntField("observed_execs", s.observed_execs);
  w.IntField("unmatched_execs", s.unmatched_execs);
  w.IntField("config_parse_errors", s.config_parse_errors);
  w.IntField("configs_unsupported", s.configs_unsupported);
  w.IntField("execs_evicted", s.execs_evicted);
  w.BoolField("complete", s.complete);
  w.EndObject();
}

}  // namespace

Status Client::ReportMCPArtifacts(const std::vector<WireArtifact>& artifacts, const std::optional<WireScan>& scan) {
  const std::string cloud_id = CloudUUID();
  if (cloud_id.empty()) return {};
  if (!scan) return Fail(Error("refusing to report mcp artifacts without a scan report"));
  json::Writer w;
  w.BeginObject();
  w.Key("artifacts");
  w.BeginArray();
  for (const WireArtifact& a : artifacts) WriteArtifact(w, a);
  w.EndArray();
  w.Key("scan");
  WriteScan(w, *scan);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal mcp artifact report"));
  auto req = NewOriginRequest(api_url_, "POST", api_url_ + "/v1/artifacts/inventory?machine_id=" + QueryEscape(cloud_id),
                              std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create mcp artifact request"));
  if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create mcp artifact request"));
  auto resp = Send(*req, kDefaultAnswerCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "mcp artifact report request failed"));
  if (resp->status != 200 && resp->status != 201 && resp->status != 204) {
    return Fail(Errorf("mcp artifact report returned status {}", resp->status));
  }
  if (WithinCap(*resp, kDefaultAnswerCap)) {
    if (auto doc = json::Parse(resp->body)) {
      std::int64_t processed = 0;
      std::int64_t skipped = 0;
      std::map<std::string, std::string> reasons_text;
      std::map<std::string, std::int64_t> reasons;
      json::Fields f("mcpArtifactResponse");
      f.Int("processed", &processed).Int("skipped", &skipped).Custom(
          "skip_reasons", [&reasons](const json::Value& v, const std::string& path) -> Status {
            if (v.IsNull()) return {};
            if (!v.IsObject()) return Fail(json::MismatchError(v, path, "map of integers"));
            for (const json::Member m : v.Members()) {
              auto n = m.value.Int64();
              if (!n) return Fail(json::MismatchError(m.value, path, "integer"));
              reasons[std::string(m.key)] = *n;
            }
            return {};
          });
      if (f.Decode(doc->Root()) && skipped > 0) {
        std::string shown = "map[";
        bool first = true;
        for (const auto& [k, n] : reasons) {
          if (!first) shown += ' ';
          first = false;
          shown += fmt::format("{}:{}", k, n);
        }
        shown += ']';
        log::Warn("cloud REFUSED {} of {} mcp artifact rows: {}", skipped, artifacts.size(), shown);
      }
    }
  }
  log::Debug("reported {} mcp artifacts to cloud (complete={})", artifacts.size(), scan->complete);
  return {};
}

Result<std::vector<RemoteCommand>> Client::FetchCommands() {
  std::vector<RemoteCommand> out;
  const std::string cloud_id = CloudUUID();
  if (cloud_id.empty()) return out;
  auto req = NewOriginRequest(api_url_, "GET", api_url_ + "/v1/machines/" + EscapePathSegment(cloud_id) + "/commands",
                              std::nullopt);
  if (!req) return Fail(Wrap(req.error(), "create commands request"));
  if (auto st = SetBearer(*req, false); !st) return Fail(Wrap(st.error(), "create commands request"));
  auto resp = Send(*req, kDefaultAnswerCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "commands request failed"));
  if (resp->status == 404) {
    log::Debug("command channel not served by this control plane (404)");
    return out;
  }
  if (resp->status != 200) return Fail(Errorf("commands fetch returned status {}", resp->status));
  if (auto st = WithinCap(*resp, kDefaultAnswerCap); !st) return Fail(Wrap(st.error(), "decode commands response"));
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "decode commands response"));
  std::string org;
  json::Fields f("commandsResponse");
  f.String("org_id", &org).Custom("commands", [&out](const json::Value& v, const std::string& path) -> Status {
    out.clear();
    if (v.IsNull()) return {};
    if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of remote commands"));
    for (const json::Value e : v.Elements()) {
      RemoteCommand c;
      json::Fields cf("RemoteCommand");
      cf.String("id", &c.id)
          .String("machine_id", &c.machine_id)
          .String("command_type", &c.command_type)
          .String("target_session_id", &c.session_id)
          .String("expires_at", &c.expires_at)
          .OptString("org_id", &c.org_id)
          .Raw("envelope", &c.envelope)
          .String("signature", &c.signature)
          .String("key_id", &c.key_id);
      if (auto st = cf.DecodeAt(e, path); !st) return st;
      if (c.envelope == "null") c.envelope.clear();
      out.push_back(std::move(c));
    }
    return {};
  });
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "decode commands response"));
  for (RemoteCommand& c : out) c.envelope_org_id = org;
  if (!out.empty()) log::Info("claimed {} remote command(s) from the control plane", out.size());
  return out;
}

Status Client::ReportCommandResult(std::string_view command_id, std::string_view outcome,
                                   const std::optional<std::string>& detail) {
  const std::string cloud_id = CloudUUID();
  if (cloud_id.empty()) return Fail(Error("cannot report command result: machine is not registered"));
  json::Writer w;
  w.BeginObject();
  w.StringField("outcome", outcome);
  if (detail) {
    json::Writer probe;
    probe.Raw(*detail);
    if (auto ok = probe.Finish()) {
      w.RawField("detail", *ok);
    } else {
      log::Error("could not marshal command result detail, reporting outcome without it: {}", ok.error());
    }
  }
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal command result"));
  auto req = NewOriginRequest(api_url_, "POST",
                              api_url_ + "/v1/machines/" + EscapePathSegment(cloud_id) + "/commands/" +
                                  EscapePathSegment(command_id) + "/result",
                              std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create command result request"));
  if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create command result request"));
  auto resp = Send(*req, 0);
  if (!resp) return Fail(Wrap(resp.error(), "command result request failed"));
  if (resp->status == 409) {
    log::Info("command {} already had a recorded outcome; the first verdict stands", command_id);
    return {};
  }
  if (resp->status == 200) {
    log::Info("reported command {} outcome={}", command_id, outcome);
    return {};
  }
  return Fail(Errorf("command result returned status {}", resp->status));
}

}  // namespace tovra::cloud
