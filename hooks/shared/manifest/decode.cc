// Strict decoding of a manifest: every level refuses keys that are not
// fields of its record, so a misspelt key fails the load instead of leaving
// a field silently empty.
#include <string>
#include <utility>
#include <vector>

#include "hooks/shared/manifest/manifest.h"
#include "internal/json/document.h"
#include "internal/json/errors.h"
#include "internal/json/fields.h"

namespace tovra::manifest {
namespace {

using json::Fields;
using json::Value;

Fields EventFields(Event* e) {
  Fields f("Event");
  f.String("name", &e->name)
      .String("phase", &e->phase)
      .Bool("can_block", &e->can_block)
      .Bool("carry_decision", &e->carry_decision)
      .String("kind", &e->kind)
      .String("tool_name", &e->tool_name)
      .Bool("can_notice", &e->can_notice)
      .String("notice_channel", &e->notice_channel)
      .Bool("can_hold", &e->can_hold)
      .Bool("can_ask", &e->can_ask)
      .Bool("hold_timeout_configurable", &e->hold_timeout_configurable)
      .Bool("managed_settings_tier", &e->managed_settings_tier)
      .String("steer_channel", &e->steer_channel)
      .Bool("observed", &e->observed)
      .String("fixture", &e->fixture)
      .String("confidence", &e->conf)
      .DisallowUnknown();
  return f;
}

Fields SourceFields(Source* s) {
  Fields f("Source");
  f.String("claim", &s->claim)
      .String("confidence", &s->conf)
      .String("ref", &s->ref)
      .String("date", &s->date)
      .DisallowUnknown();
  return f;
}

Fields BypassFields(Bypass* b) {
  Fields f("Bypass");
  f.String("how", &b->how)
      .Bool("stopped_by_managed_path", &b->stopped_by_managed)
      .String("confidence", &b->conf)
      .DisallowUnknown();
  return f;
}

// A list of records, each decoded by the record's strict fields. null empties
// the list; every element is decoded and the first error kept.
template <class T, class MakeFields>
Fields::Setter RecordList(std::vector<T>* out, MakeFields make) {
  return [out, make](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list"));
    std::vector<T> list(v.size());
    Status first;
    std::size_t i = 0;
    for (Value e : v.Elements()) {
      Fields f = make(&list[i++]);
      Status st = f.DecodeAt(e, path);
      if (!st && first) first = std::move(st);
    }
    *out = std::move(list);
    return first;
  };
}

// An object whose members are lists of texts, added to the map.
Fields::Setter PathsMap(PathsByOS* out) {
  return [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsObject()) return Fail(json::MismatchError(v, path, "map"));
    Status first;
    for (const json::Member& m : v.Members()) {
      std::vector<std::string> list;
      Status st = [&]() -> Status {
        if (m.value.IsNull()) return {};
        if (!m.value.IsArray()) {
          return Fail(json::MismatchError(m.value, path + "." + std::string(m.key), "list of strings"));
        }
        for (Value e : m.value.Elements()) {
          if (e.IsString()) {
            list.emplace_back(e.String());
          } else {
            list.emplace_back();
            if (!e.IsNull()) {
              return Fail(json::MismatchError(e, path + "." + std::string(m.key), "string"));
            }
          }
        }
        return {};
      }();
      if (!st) {
        if (first) first = std::move(st);
        continue;
      }
      (*out)[std::string(m.key)] = std::move(list);
    }
    return first;
  };
}

Status DecodeManifest(const Value& root, Manifest* m) {
  Fields config("Config");
  config.StringList("precedence", &m->config.precedence)
      .Custom("user", PathsMap(&m->config.user))
      .StringList("project", &m->config.project)
      .Custom("managed", PathsMap(&m->config.managed))
      .String("mdm_domain", &m->config.mdm_domain)
      .String("format", &m->config.format)
      .String("schema", &m->config.schema)
      .StringList("register_events", &m->config.register_events)
      .String("matcher", &m->config.matcher)
      .Bool("merge", &m->config.merge)
      .DisallowUnknown();

  Fields enforce("Enforce");
  enforce.Bool("managed_path_wins", &m->enforce.managed_path_wins)
      .Bool("user_can_disable", &m->enforce.user_can_disable)
      .String("rating", &m->enforce.rating)
      .String("confidence", &m->enforce.conf)
      .String("note", &m->enforce.note)
      .DisallowUnknown();

  auto join_key = [](JoinKey* k) {
    Fields f("JoinKey");
    f.String("field", &k->field)
        .String("quality", &k->quality)
        .String("note", &k->note)
        .DisallowUnknown();
    return f;
  };
  Fields call_id = join_key(&m->join_keys.call_id);
  Fields session_id = join_key(&m->join_keys.session_id);
  Fields turn = join_key(&m->join_keys.turn);
  Fields agent = join_key(&m->join_keys.agent);
  Fields join_keys("JoinKeys");
  join_keys.Object("call_id", &call_id)
      .Object("session_id", &session_id)
      .Object("turn", &turn)
      .Object("agent", &agent)
      .DisallowUnknown();

  Fields probe("Probe");
  probe.Bool("run", &m->probe.run)
      .String("probed_against_version", &m->probe.probed_against_version)
      .String("probed_at", &m->probe.probed_at)
      .String("fixture_dir", &m->probe.fixture_dir)
      .StringList("version_command", &m->probe.version_command)
      .String("version_identity", &m->probe.version_identity)
      .String("version_env", &m->probe.version_env)
      .StringList("events_never_observed", &m->probe.events_never_observed)
      .DisallowUnknown();

  Fields fail_open("FailOpen");
  fail_open.Bool("timeout_runs_tool", &m->fail_open.timeout_runs_tool)
      .Bool("crash_runs_tool", &m->fail_open.crash_runs_tool)
      .Bool("unknown_exit_runs_tool", &m->fail_open.unknown_exit_runs_tool)
      .String("confidence", &m->fail_open.conf)
      .String("fail_closed_key", &m->fail_open.fail_closed_key)
      .StringList("asymmetries", &m->fail_open.asymmetries)
      .DisallowUnknown();

  Fields top("Manifest");
  top.Int("schema_version", &m->schema_version)
      .String("app", &m->app)
      .String("display", &m->display)
      .String("vendor", &m->vendor)
      .String("runtime", &m->runtime)
      .String("language", &m->language)
      .String("status", &m->status)
      .String("daemon_platform", &m->daemon_platform)
      .Bool("daemon_platform_known", &m->daemon_platform_known)
      .String("decision_shape", &m->shape)
      .Custom("events", RecordList(&m->events, EventFields))
      .StringMap("intent_extractors", &m->extractors)
      .Object("config", &config)
      .Object("enforceability", &enforce)
      .Object("join_keys", &join_keys)
      .Object("probe", &probe)
      .Object("fail_open", &fail_open)
      .String("confidence", &m->confidence)
      .Custom("sources", RecordList(&m->sources, SourceFields))
      .Custom("known_bypasses", RecordList(&m->bypasses, BypassFields))
      .StringList("notes", &m->notes)
      .DisallowUnknown();
  return top.Decode(root);
}

// The first JSON value of data, as a stream decoder reads it: bytes after a
// complete value are not looked at.
Result<json::Document> ParseFirstValue(std::string_view data) {
  auto doc = json::Parse(data);
  if (doc) return doc;
  const auto* syntax = As<json::SyntaxError>(doc.error());
  if (syntax != nullptr && syntax->offset > 0 && syntax->offset < data.size() &&
      doc.error().Text().ends_with("after top-level value")) {
    return json::Parse(data.substr(0, syntax->offset));
  }
  return doc;
}

Result<Manifest> LoadWith(std::string_view data, Status (Manifest::*validate)() const) {
  auto doc = ParseFirstValue(data);
  if (!doc) return Fail(Wrap(doc.error(), "parse manifest"));
  Manifest m;
  if (Status st = DecodeManifest(doc->Root(), &m); !st) {
    return Fail(Wrap(st.error(), "parse manifest"));
  }
  if (Status st = (m.*validate)(); !st) return Fail(st.error());
  return m;
}

}  // namespace

Result<Manifest> Load(std::string_view data) { return LoadWith(data, &Manifest::Validate); }

Result<Manifest> LoadBuiltIn(std::string_view data) { return LoadWith(data, &Manifest::ValidateBuiltIn); }

}  // namespace tovra::manifest
