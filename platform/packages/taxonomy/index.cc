#include "platform/packages/taxonomy/index.h"

#include <utility>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "platform/packages/taxonomy/embedded_index.h"
#include "platform/packages/taxonomy/label_cache.h"

namespace tovra::taxonomy {

const IndexTechnique* Index::Technique(std::string_view id) const {
  auto it = by_technique_.find(std::string(id));
  return it == by_technique_.end() ? nullptr : &techniques[it->second];
}

const IndexTactic* Index::Tactic(std::string_view shortname) const {
  auto it = by_shortname_.find(std::string(shortname));
  return it == by_shortname_.end() ? nullptr : &tactics[it->second];
}

void Index::BuildLookups() {
  by_technique_.clear();
  by_shortname_.clear();
  by_technique_.reserve(techniques.size());
  by_shortname_.reserve(tactics.size());
  for (std::size_t i = 0; i < techniques.size(); ++i) by_technique_[techniques[i].id] = i;
  for (std::size_t i = 0; i < tactics.size(); ++i) by_shortname_[tactics[i].shortname] = i;
}

const std::vector<EmbeddedIndexFile>& EmbeddedIndexFiles() {
  static const auto* files = new std::vector<EmbeddedIndexFile>{
      {"MITRE-ATT&CK", "data/attack-enterprise.json", embedded::AttackEnterprise()},
      {"MITRE-ATLAS", "data/atlas.json", embedded::Atlas()},
  };
  return *files;
}

namespace {

template <class T>
json::Fields::Setter ListOf(std::vector<T>* out, std::string name, void (*bind)(json::Fields&, T&)) {
  return [out, name = std::move(name), bind](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsArray()) return Fail(json::MismatchError(v, path, "array"));
    out->clear();
    out->reserve(v.size());
    for (json::Value e : v.Elements()) {
      T item;
      json::Fields f(name);
      bind(f, item);
      if (auto st = f.DecodeAt(e, path); !st) return st;
      out->push_back(std::move(item));
    }
    return {};
  };
}

void BindTactic(json::Fields& f, IndexTactic& t) {
  f.String("id", &t.id).String("name", &t.name).String("shortname", &t.shortname);
}

void BindTechnique(json::Fields& f, IndexTechnique& t) {
  f.String("id", &t.id)
      .String("name", &t.name)
      .StringList("tactics", &t.tactics)
      .String("url", &t.url)
      .Bool("revoked", &t.revoked)
      .Bool("deprecated", &t.deprecated)
      .String("replaced_by", &t.replaced_by);
}

std::atomic<const IndexLoad*> g_override{nullptr};

}  // namespace

Result<Index> DecodeIndex(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  Index idx;
  json::Fields f("Index");
  f.String("framework", &idx.framework)
      .String("domain", &idx.domain)
      .String("version", &idx.version)
      .String("source", &idx.source)
      .Custom("tactics", ListOf<IndexTactic>(&idx.tactics, "IndexTactic", &BindTactic))
      .Custom("techniques", ListOf<IndexTechnique>(&idx.techniques, "IndexTechnique", &BindTechnique));
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  idx.BuildLookups();
  return idx;
}

IndexLoader::IndexLoader(IndexReader reader) : reader_(std::move(reader)) {}

const IndexLoad& IndexLoader::Get() {
  std::call_once(once_, [this] {
    loads_.fetch_add(1);
    for (const auto& file : EmbeddedIndexFiles()) {
      auto bytes = reader_(file.path);
      if (!bytes) {
        result_.err = Wrap(bytes.error(), fmt::format("taxonomy: embedded index {}", file.path));
        return;
      }
      auto idx = DecodeIndex(*bytes);
      if (!idx) {
        result_.err = Wrap(idx.error(), fmt::format("taxonomy: parse {}", file.path));
        return;
      }
      result_.table.emplace(std::string(file.framework), std::move(*idx));
    }
  });
  return result_;
}

const IndexLoad& Indices() {
  if (const IndexLoad* o = g_override.load(std::memory_order_acquire)) return *o;
  static auto* loader = new IndexLoader([](std::string_view path) -> Result<std::string_view> {
    for (const auto& f : EmbeddedIndexFiles()) {
      if (f.path == path) return f.bytes;
    }
    return Fail(fmt::format("file does not exist: {}", path));
  });
  return loader->Get();
}

ScopedIndicesForTest::ScopedIndicesForTest(const IndexLoad* load) : previous_(g_override.exchange(load)) {
  internal::ClearLabelCache();
}

ScopedIndicesForTest::~ScopedIndicesForTest() {
  g_override.store(previous_);
  internal::ClearLabelCache();
}

}  // namespace tovra::taxonomy
