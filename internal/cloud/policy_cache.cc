#include "internal/cloud/policy_cache.h"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "internal/filemode/filemode.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

void WriteStringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void WriteRule(json::Writer& w, const PolicyRule& r) {
  w.BeginObject();
  w.StringField("id", r.id, json::Omit::kEmpty);
  w.StringField("tool", r.tool);
  w.StringField("agent", r.agent);
  w.StringField("action", r.action);
  if (!r.conditions.empty()) WriteStringList(w, "conditions", r.conditions);
  w.RawField("constraints", r.constraints, json::Omit::kEmpty);
  w.EndObject();
}

void WritePolicy(json::Writer& w, const CloudPolicy& p) {
  w.BeginObject();
  w.StringField("id", p.id);
  w.StringField("org_id", p.org_id);
  w.StringField("name", p.name);
  w.StringField("description", p.description);
  w.BoolField("enabled", p.enabled);
  w.Key("rules");
  w.BeginArray();
  for (const PolicyRule& r : p.rules) WriteRule(w, r);
  w.EndArray();
  w.IntField("priority", p.priority);
  w.StringField("created_at", p.created_at);
  w.StringField("updated_at", p.updated_at);
  if (!p.sensitive_paths.empty()) {
    w.Key("sensitive_paths");
    w.BeginArray();
    for (const SensitivePath& s : p.sensitive_paths) {
      w.BeginObject();
      w.StringField("prefix", s.prefix);
      w.StringField("sensitivity", s.sensitivity);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// A timestamp member: an RFC 3339 text kept as written; null keeps the field.
json::Fields::Setter Timestamp(std::string* out) {
  return [out](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) return {};
    if (!v.IsString()) return Fail(json::MismatchError(v, path, "timestamp"));
    if (auto t = textfmt::ParseRFC3339Unix(v.String()); !t) return Fail(t.error());
    *out = std::string(v.String());
    return {};
  };
}

// A list member: null empties it, anything but an array is a type error,
// more than `cap` elements fail before any is decoded.
template <class T, class F>
json::Fields::Setter List(std::vector<T>* out, std::size_t cap, std::string_view what, F decode_one) {
  return [out, cap, what, decode_one](const json::Value& v, const std::string& path) -> Status {
    out->clear();
    if (v.IsNull()) return {};
    if (!v.IsArray()) return Fail(json::MismatchError(v, path, fmt::format("list of {}", what)));
    if (v.size() > cap) return Fail(Errorf("{}: {} {} exceed the limit of {}", path, v.size(), what, cap));
    out->reserve(v.size());
    for (const json::Value e : v.Elements()) {
      T item;
      if (auto st = decode_one(e, path, &item); !st) return st;
      out->push_back(std::move(item));
    }
    return {};
  };
}

Status DecodeRule(const json::Value& v, const std::string& path, PolicyRule* r) {
  json::Fields f("PolicyRule");
  f.String("id", &r->id)
      .String("tool", &r->tool)
      .String("agent", &r->agent)
      .String("action", &r->action)
      .Custom("conditions", List(&r->conditions, kMaxConditionsPerRule, "conditions",
                                 [](const json::Value& e, const std::string& p, std::string* s) -> Status {
                                   if (e.IsNull()) return {};
                                   if (!e.IsString()) return Fail(json::MismatchError(e, p, "string"));
                                   *s = std::string(e.String());
                                   return {};
                                 }))
      .Raw("constraints", &r->constraints);
  return f.DecodeAt(v, path);
}

Status DecodePolicy(const json::Value& v, const std::string& path, CloudPolicy* p) {
  json::Fields f("CloudPolicy");
  f.String("id", &p->id)
      .String("org_id", &p->org_id)
      .String("name", &p->name)
      .String("description", &p->description)
      .Bool("enabled", &p->enabled)
      .Custom("rules", List(&p->rules, kMaxRulesTotal, "rules", DecodeRule))
      .Int("priority", &p->priority)
      .Custom("created_at", Timestamp(&p->created_at))
      .Custom("updated_at", Timestamp(&p->updated_at))
      .Custom("sensitive_paths", List(&p->sensitive_paths, kMaxSensitivePathsTotal, "sensitive paths",
                                      [](const json::Value& e, const std::string& pp, SensitivePath* s) -> Status {
                                        json::Fields sf("SensitivePath");
                                        sf.String("prefix", &s->prefix).String("sensitivity", &s->sensitivity);
                                        return sf.DecodeAt(e, pp);
                                      }));
  return f.DecodeAt(v, path);
}

}  // namespace

Result<std::string> EncodePolicyCache(const std::vector<CloudPolicy>& policies, std::string_view hash) {
  json::WriterOptions o;
  o.escape_html = false;
  o.indented = true;
  o.indent = "  ";
  json::Writer w(o);
  w.BeginObject();
  w.Key("policies");
  w.BeginArray();
  for (const CloudPolicy& p : policies) WritePolicy(w, p);
  w.EndArray();
  w.StringField("hash", hash);
  w.EndObject();
  return w.Finish();
}

Result<PolicyCache> DecodePolicyCache(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  PolicyCache cache;
  json::Fields f("policyCache");
  f.Custom("policies", List(&cache.policies, kMaxPolicies, "policies", DecodePolicy)).String("hash", &cache.hash);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  if (auto st = CheckPolicyBounds(cache.policies); !st) return Fail(st.error());
  return cache;
}

Result<std::vector<CloudPolicy>> DecodeCloudPolicyList(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  std::vector<CloudPolicy> out;
  if (auto st = List(&out, kMaxPolicies, "policies", DecodePolicy)(doc->Root(), "policies"); !st) {
    return Fail(st.error());
  }
  if (auto st = CheckPolicyBounds(out); !st) return Fail(st.error());
  return out;
}

void WritePolicyCacheFile(std::string_view dir, std::string_view encoded, std::size_t policy_count) {
  if (dir.empty()) return;
  if (auto st = filemode::MkdirAll(dir, 0755); !st) {
    log::Warn("failed to create cache dir {}: {}", dir, st.error());
    return;
  }
  const std::string path = paths::Join({dir, kPolicyCacheFileName});
  if (auto st = safewrite::WriteFileAtomicSync(path, encoded, 0644); !st) {
    log::Warn("failed to write cloud policies cache: {}", st.error());
    return;
  }
  log::Debug("cached {} cloud policies to {}", policy_count, path);
}

std::optional<PolicyCache> LoadPolicyCacheFile(std::string_view dir) {
  if (dir.empty()) return std::nullopt;
  const std::string path = paths::Join({dir, kPolicyCacheFileName});
  auto bytes = safeopen::ReadFileNoFollow(path, kPolicyCacheReadCap);
  if (!bytes) {
    struct stat st {};
    if (IsNotExist(bytes.error()) && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    log::Warn(
        "cloud policy cache {} is PRESENT but could not be read ({}) — enforcing NOTHING from cache until the "
        "control plane answers; this is not the same as a host with no policies",
        path, bytes.error());
    return std::nullopt;
  }
  auto cache = DecodePolicyCache(*bytes);
  if (!cache) {
    log::Warn("failed to parse cached cloud policies: {}", cache.error());
    return std::nullopt;
  }
  return std::move(*cache);
}

}  // namespace tovra::cloud
