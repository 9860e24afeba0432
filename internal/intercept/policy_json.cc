#include "internal/intercept/policy_json.h"

#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::intercept {

namespace {

using json::Omit;

template <class T, class F>
void List(json::Writer& w, std::string_view key, const std::vector<T>& items, bool listed, F write) {
  w.Key(key);
  if (items.empty() && !listed) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : items) write(w, item);
  w.EndArray();
}

template <class T>
void OptInt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.IntField(key, static_cast<std::int64_t>(*v));
}

void OptBool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.BoolField(key, *v);
}

void WriteRemote(json::Writer& w, const RemoteAPIConfig& r) {
  w.BeginObject();
  w.StringField("url", r.url);
  w.StringField("api_key", r.api_key);
  w.StringField("customer_id", r.customer_id);
  w.BoolField("enabled", r.enabled);
  w.IntField("timeout_ms", r.timeout_ms, Omit::kEmpty);
  w.EndObject();
}

void WriteRisk(json::Writer& w, const RiskConfig& r) {
  w.BeginObject();
  OptInt(w, "flag", r.flag);
  OptInt(w, "deny", r.deny);
  OptInt(w, "revoke_after", r.revoke_after);
  OptInt(w, "window_seconds", r.window_seconds);
  if (!r.patterns.empty()) {
    w.Key("patterns");
    w.BeginArray();
    for (const RiskPatternConfig& p : r.patterns) {
      w.BeginObject();
      w.StringField("tool", p.tool);
      w.IntField("base_score", p.base_score);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.keywords.empty()) {
    w.Key("keywords");
    w.BeginArray();
    for (const RiskKeywordConfig& k : r.keywords) {
      w.BeginObject();
      w.StringField("pattern", k.pattern);
      w.IntField("boost", k.boost);
      w.EndObject();
    }
    w.EndArray();
  }
  w.BoolField("disable_builtins", r.disable_builtins, Omit::kEmpty);
  if (r.remote_api) {
    w.Key("risk_api");
    WriteRemote(w, *r.remote_api);
  }
  w.EndObject();
}

void WriteServer(json::Writer& w, const ServerPolicy& s) {
  w.BeginObject();
  w.StringField("server", s.server);
  w.StringField("default_action", s.default_action);
  List(w, "tools", s.tools, s.tools_listed, [](json::Writer& w, const ToolRule& t) {
    w.BeginObject();
    w.StringField("tool", t.tool);
    w.StringField("action", t.action);
    w.EndObject();
  });
  w.EndObject();
}

void WriteForwardProxy(json::Writer& w, const ForwardProxyPolicy& fp) {
  w.BeginObject();
  w.StringField("default_action", fp.default_action);
  List(w, "domains", fp.domains, fp.domains_listed, [](json::Writer& w, const DomainRule& d) {
    w.BeginObject();
    w.StringField("domain", d.domain);
    w.StringField("action", d.action);
    w.EndObject();
  });
  OptBool(w, "log_bodies", fp.log_bodies);
  w.IntField("max_body_log_size", fp.max_body_log_size);
  OptBool(w, "mask_secrets", fp.mask_secrets);
  OptBool(w, "tls_interception", fp.tls_interception);
  w.EndObject();
}

}  // namespace

std::string PolicyJSON(const PolicyConfig& p) {
  json::Writer w;
  w.BeginObject();
  w.IntField("version", p.version);
  w.StringField("data_dir", p.data_dir);
  w.StringField("log_level", p.log_level);
  w.StringField("fail_mode", p.fail_mode, Omit::kEmpty);
  List(w, "servers", p.servers, p.servers_listed, WriteServer);
  if (p.risk) {
    w.Key("risk");
    WriteRisk(w, *p.risk);
  }
  if (p.auth_service) {
    const AuthServiceConfig& a = *p.auth_service;
    w.Key("auth_service");
    w.BeginObject();
    w.StringField("base_url", a.base_url);
    w.StringField("customer_id", a.customer_id);
    w.BoolField("enabled", a.enabled);
    w.IntField("timeout_ms", a.timeout_ms, Omit::kEmpty);
    w.IntField("key_refresh_seconds", a.key_refresh_seconds, Omit::kEmpty);
    w.EndObject();
  }
  w.BoolField("approval_required", p.approval_required, Omit::kEmpty);
  w.IntField("approval_timeout_seconds", p.approval_timeout_seconds, Omit::kEmpty);
  w.IntField("rate_limit_rpm", p.rate_limit_rpm, Omit::kEmpty);
  w.IntField("rate_limit_burst", p.rate_limit_burst, Omit::kEmpty);
  w.StringField("_signature", p.signature, Omit::kEmpty);
  w.BoolField("auto_register_agents", p.auto_register_agents, Omit::kEmpty);
  w.StringField("default_agent_scopes", p.default_agent_scopes, Omit::kEmpty);
  if (p.forward_proxy) {
    w.Key("forward_proxy");
    WriteForwardProxy(w, *p.forward_proxy);
  }
  if (p.cloud) {
    w.Key("cloud");
    w.BeginObject();
    w.StringField("url", p.cloud->url);
    w.StringField("api_key", p.cloud->api_key);
    w.EndObject();
  }
  if (p.behavioral) {
    w.Key("behavioral");
    w.BeginObject();
    w.BoolField("enabled", p.behavioral->enabled);
    w.BoolField("shadow_mode", p.behavioral->shadow_mode);
    w.EndObject();
  }
  if (p.hook) {
    w.Key("hook");
    w.BeginObject();
    OptBool(w, "capture_prompt_text", p.hook->capture_prompt_text);
    w.EndObject();
  }
  w.EndObject();
  auto text = w.Finish();
  return text ? std::move(*text) : std::string("{}");
}

Result<crypto::CanonicalMap> PolicyCanonicalMap(const PolicyConfig& p) {
  const std::string text = PolicyJSON(p);
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  return crypto::CanonicalMapFromJson(doc->Root());
}

Result<std::string> PolicyDigest(const PolicyConfig& p) {
  auto map = PolicyCanonicalMap(p);
  if (!map) return Fail(map.error());
  auto text = crypto::Canonicalize(*map);
  if (!text) return Fail(text.error());
  return crypto::SHA256Hex(*text);
}

}  // namespace tovra::intercept
