#include "internal/intercept/policy.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "internal/json/fields.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::intercept {
namespace {

using Setter = json::Fields::Setter;

// An object-valued key held as std::optional: null empties it, an object is
// decoded into it (into the earlier value when the key repeats).
template <class T>
Setter Block(std::optional<T>* out, std::string record, std::function<void(json::Fields&, T&)> bind) {
  return [out, record = std::move(record), bind = std::move(bind)](const json::Value& v,
                                                                   const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    if (!v.IsObject()) return Fail(json::MismatchError(v, path, record));
    T value = out->has_value() ? **out : T{};
    json::Fields f(record);
    bind(f, value);
    if (auto st = f.DecodeAt(v, path); !st) return st;
    *out = std::move(value);
    return {};
  };
}

// A list of records: null empties it. *listed tells a list (even an empty
// one) from null, which the record's JSON form keeps apart.
template <class T>
Setter List(std::vector<T>* out, bool* listed, std::string record, std::function<void(json::Fields&, T&)> bind) {
  return [out, listed, record = std::move(record), bind = std::move(bind)](const json::Value& v,
                                                                           const std::string& path) -> Status {
    out->clear();
    *listed = !v.IsNull();
    if (v.IsNull()) return {};
    if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of " + record + " records"));
    for (auto e : v.Elements()) {
      T item{};
      json::Fields f(record);
      bind(f, item);
      if (auto st = f.DecodeAt(e, path); !st) return st;
      out->push_back(std::move(item));
    }
    return {};
  };
}

void BindToolRule(json::Fields& f, ToolRule& r) { f.String("tool", &r.tool).String("action", &r.action); }

void BindServer(json::Fields& f, ServerPolicy& s) {
  f.String("server", &s.server)
      .String("default_action", &s.default_action)
      .Custom("tools", List<ToolRule>(&s.tools, &s.tools_listed, "ToolRule", BindToolRule));
}

void BindDomainRule(json::Fields& f, DomainRule& r) { f.String("domain", &r.domain).String("action", &r.action); }

void BindForwardProxy(json::Fields& f, ForwardProxyPolicy& fp) {
  f.String("default_action", &fp.default_action)
      .Custom("domains", List<DomainRule>(&fp.domains, &fp.domains_listed, "DomainRule", BindDomainRule))
      .OptBool("log_bodies", &fp.log_bodies)
      .Int("max_body_log_size", &fp.max_body_log_size)
      .OptBool("mask_secrets", &fp.mask_secrets)
      .OptBool("tls_interception", &fp.tls_interception);
}

void BindAuthService(json::Fields& f, AuthServiceConfig& a) {
  f.String("base_url", &a.base_url)
      .String("customer_id", &a.customer_id)
      .Bool("enabled", &a.enabled)
      .Int("timeout_ms", &a.timeout_ms)
      .Int("key_refresh_seconds", &a.key_refresh_seconds);
}

void BindCloud(json::Fields& f, CloudConfig& c) { f.String("url", &c.url).String("api_key", &c.api_key); }

void BindBehavioral(json::Fields& f, BehavioralConfig& b) {
  f.Bool("enabled", &b.enabled).Bool("shadow_mode", &b.shadow_mode);
}

void BindHook(json::Fields& f, HookPolicy& h) { f.OptBool("capture_prompt_text", &h.capture_prompt_text); }

Result<PolicyConfig> Decode(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  PolicyConfig p;
  json::Fields f("PolicyConfig");
  f.Int("version", &p.version)
      .String("data_dir", &p.data_dir)
      .String("log_level", &p.log_level)
      .String("fail_mode", &p.fail_mode)
      .Custom("servers", List<ServerPolicy>(&p.servers, &p.servers_listed, "ServerPolicy", BindServer))
      .Custom("risk",
              [&p](const json::Value& v, const std::string&) -> Status {
                if (v.IsNull()) {
                  p.risk.reset();
                  return {};
                }
                auto r = DecodeRiskConfig(v);
                if (!r) return Fail(r.error());
                p.risk = std::move(*r);
                return {};
              })
      .Custom("auth_service", Block<AuthServiceConfig>(&p.auth_service, "AuthServiceConfig", BindAuthService))
      .Bool("approval_required", &p.approval_required)
      .Int("approval_timeout_seconds", &p.approval_timeout_seconds)
      .Int("rate_limit_rpm", &p.rate_limit_rpm)
      .Int("rate_limit_burst", &p.rate_limit_burst)
      .String("_signature", &p.signature)
      .Bool("auto_register_agents", &p.auto_register_agents)
      .String("default_agent_scopes", &p.default_agent_scopes)
      .Custom("forward_proxy", Block<ForwardProxyPolicy>(&p.forward_proxy, "ForwardProxyPolicy", BindForwardProxy))
      .Custom("cloud", Block<CloudConfig>(&p.cloud, "CloudConfig", BindCloud))
      .Custom("behavioral", Block<BehavioralConfig>(&p.behavioral, "BehavioralConfig", BindBehavioral))
      .Custom("hook", Block<HookPolicy>(&p.hook, "HookPolicy", BindHook));
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return p;
}

// Every "$ENV{NAME}" (NAME one or more bytes other than '}') replaced, left
// to right, by a set, non-empty variable; an unset or empty one stays and is
// warned about. Replacements are not scanned again.
std::string SubstituteEnv(std::string_view value) {
  constexpr std::string_view kOpen = "$ENV{";
  if (value.find(kOpen) == std::string_view::npos) return std::string(value);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = value.find(kOpen, pos);
    if (start == std::string_view::npos) break;
    const std::size_t name_at = start + kOpen.size();
    const std::size_t close = value.find('}', name_at);
    if (close == std::string_view::npos) break;
    if (close == name_at) {
      // "$ENV{}" is no reference; a later one may still follow.
      out.append(value.substr(pos, name_at - pos));
      pos = name_at;
      continue;
    }
    out.append(value.substr(pos, start - pos));
    const std::string name(value.substr(name_at, close - name_at));
    const char* env = std::getenv(name.c_str());
    if (env != nullptr && *env != '\0') {
      out.append(env);
    } else {
      out.append(value.substr(start, close + 1 - start));
      std::fprintf(stderr, "Warning: policy references $ENV{%s} but it is not set\n", name.c_str());
    }
    pos = close + 1;
  }
  out.append(value.substr(pos));
  return out;
}

void SubstituteCredentials(PolicyConfig& p) {
  if (p.risk && p.risk->remote_api) {
    p.risk->remote_api->api_key = SubstituteEnv(p.risk->remote_api->api_key);
    p.risk->remote_api->customer_id = SubstituteEnv(p.risk->remote_api->customer_id);
  }
  if (p.cloud) p.cloud->api_key = SubstituteEnv(p.cloud->api_key);
  if (p.auth_service) p.auth_service->customer_id = SubstituteEnv(p.auth_service->customer_id);
}

}  // namespace

PolicyConfig DefaultPolicy() {
  PolicyConfig p;
  p.version = 1;
  p.data_dir = "~/.tovra";
  p.log_level = "info";
  p.servers.push_back(ServerPolicy{.server = "*", .default_action = Action(kActionAllow), .tools = {}, .tools_listed = true});
  p.servers_listed = true;
  return p;
}

Result<PolicyConfig> LoadPolicy(std::string_view path) {
  const char* env_dir = std::getenv("TOVRA_DATA_DIR");
  std::string file;
  if (path.size() >= 5 && path.ends_with(".json")) {
    file = paths::Clean(path);
  } else {
    std::string dir(path);
    if (dir.empty() && env_dir != nullptr) dir = env_dir;
    if (dir.empty()) dir = paths::SystemDataDir();
    file = paths::Join({dir, "policy.json"});
  }
  auto bytes = safeopen::ReadFile(file, kPolicyFileCap);
  if (!bytes) {
    if (!IsNotExist(bytes.error())) return Fail(bytes.error());
    PolicyConfig defaults = DefaultPolicy();
    if (!path.empty()) defaults.data_dir = std::string(path);
    return defaults;
  }
  auto p = Decode(*bytes);
  if (!p) return Fail(p.error());
  if (p->data_dir.empty()) p->data_dir = paths::Dir(file);
  p->data_dir = ResolveDataDir(p->data_dir);
  SubstituteCredentials(*p);
  return p;
}

std::string ResolveDataDir(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return paths::Clean(path.substr(2));
  return paths::Join({home, path.substr(2)});
}

bool GetLogBodies(const std::optional<ForwardProxyPolicy>& fp) { return !fp || fp->log_bodies.value_or(true); }

bool GetMaskSecrets(const std::optional<ForwardProxyPolicy>& fp) { return !fp || fp->mask_secrets.value_or(true); }

std::int64_t GetMaxBodyLogSize(const std::optional<ForwardProxyPolicy>& fp) {
  return fp && fp->max_body_log_size > 0 ? fp->max_body_log_size : kDefaultMaxBodyLogSize;
}

bool GetCapturePromptText(const std::optional<HookPolicy>& hook) {
  return !hook || hook->capture_prompt_text.value_or(true);
}

bool TLSInterceptionEnabled(const PolicyConfig& p) {
  return !p.forward_proxy || p.forward_proxy->tls_interception.value_or(true);
}

bool TLSInterceptionConfigured(const PolicyConfig& p) {
  return p.forward_proxy && p.forward_proxy->tls_interception.has_value();
}

std::int64_t GetApprovalTimeout(const PolicyConfig& p) {
  return p.approval_timeout_seconds > 0 ? p.approval_timeout_seconds : 300;
}

std::int64_t GetRateLimitRpm(const PolicyConfig& p) { return p.rate_limit_rpm > 0 ? p.rate_limit_rpm : 60; }

std::int64_t GetRateLimitBurst(const PolicyConfig& p) { return p.rate_limit_burst > 0 ? p.rate_limit_burst : 10; }

std::string_view GetFailMode(const PolicyConfig& p) { return p.fail_mode == "open" ? "open" : "closed"; }

}  // namespace tovra::intercept
