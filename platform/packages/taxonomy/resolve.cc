#include "platform/packages/taxonomy/resolve.h"

#include <algorithm>
#include <tuple>

#include "internal/json/writer.h"
#include "platform/packages/taxonomy/catalog.h"
#include "platform/packages/taxonomy/index.h"
#include "platform/packages/taxonomy/label_cache.h"

namespace tovra::taxonomy {

std::string Family(std::string_view rule_id) {
  std::string_view s = rule_id;
  for (char sep : {'.', ':', '#'}) {
    const auto at = s.find(sep);
    if (at != std::string_view::npos && at > 0) s = s.substr(0, at);
  }
  return std::string(s);
}

namespace {

const Meta* LookupOrFamily(std::string_view id) {
  if (const Meta* m = Lookup(id)) return m;
  const std::string family = Family(id);
  return family.size() == id.size() ? nullptr : Lookup(family);
}

Resolved ResolveThreat(const Threat& t, const IndexTable* indices) {
  Resolved r;
  r.framework = t.framework;
  r.version = FrameworkVersion(t.framework);
  r.id = t.technique;
  r.tactic = t.tactic;
  r.grade = t.grade;
  if (indices != nullptr) {
    if (auto it = indices->find(t.framework); it != indices->end()) {
      if (const IndexTechnique* tech = it->second.Technique(t.technique)) {
        r.name = tech->name;
        r.url = tech->url;
      }
      if (const IndexTactic* ta = it->second.Tactic(t.tactic)) r.tactic_id = ta->id;
    }
  }
  return r;
}

Resolved ResolveControl(const Control& c) {
  Resolved r;
  r.framework = c.framework;
  r.version = FrameworkVersion(c.framework);
  r.id = c.id;
  r.name = c.title;
  r.grade = c.grade;
  return r;
}

void SortResolved(std::vector<Resolved>& list) {
  std::sort(list.begin(), list.end(), [](const Resolved& a, const Resolved& b) {
    return std::tie(a.framework, a.tactic, a.id) < std::tie(b.framework, b.tactic, b.id);
  });
}

std::vector<Resolved> ForEntry(const Meta& m) {
  const IndexLoad& load = Indices();
  const IndexTable* indices = load.err ? nullptr : &load.table;
  std::vector<Resolved> out;
  out.reserve(m.threats.size() + m.controls.size());
  for (const auto& t : m.threats) out.push_back(ResolveThreat(t, indices));
  for (const auto& c : m.controls) out.push_back(ResolveControl(c));
  SortResolved(out);
  return out;
}

}  // namespace

std::vector<Resolved> For(std::string_view id) {
  const Meta* m = LookupOrFamily(id);
  if (m == nullptr) return {};
  return ForEntry(*m);
}

std::string EncodeResolved(const std::vector<Resolved>& list) {
  json::Writer w;
  w.BeginArray();
  for (const auto& r : list) {
    w.BeginObject();
    w.StringField("fw", r.framework);
    w.StringField("v", r.version);
    w.StringField("id", r.id);
    w.StringField("n", r.name);
    w.StringField("url", r.url, json::Omit::kEmpty);
    w.StringField("ta", r.tactic_id, json::Omit::kEmpty);
    w.StringField("tactic", r.tactic, json::Omit::kEmpty);
    w.StringField("g", r.grade);
    w.EndObject();
  }
  w.EndArray();
  auto text = w.Finish();
  return text ? std::move(*text) : std::string();
}

bool LabelValue(std::string_view id, std::string* out) {
  const Meta* m = LookupOrFamily(id);
  if (m == nullptr) {
    out->clear();
    return false;
  }
  if (internal::CachedLabel(m->id, out)) return true;
  const auto list = ForEntry(*m);
  if (list.empty()) {
    out->clear();
    return false;
  }
  std::string text = EncodeResolved(list);
  if (text.empty()) {
    out->clear();
    return false;
  }
  internal::StoreLabel(m->id, text);
  *out = std::move(text);
  return true;
}

std::size_t LabelCacheSize() { return internal::LabelCacheSize(); }

}  // namespace tovra::taxonomy
