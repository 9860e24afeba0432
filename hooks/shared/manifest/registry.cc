#include "hooks/shared/manifest/registry.h"

#include <algorithm>
#include <utility>

#include "internal/textfmt/quote.h"

namespace tovra::apps {
namespace {

constexpr std::string_view kManifestFile = "manifest.json";

std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Result<Registry> LoadFromWith(std::span<const EmbeddedFile> files, Result<manifest::Manifest> (*load)(std::string_view)) {
  std::vector<const EmbeddedFile*> order;
  order.reserve(files.size());
  for (const EmbeddedFile& f : files) order.push_back(&f);
  // A walk of the tree visits a folder's entries by name, then descends.
  std::ranges::stable_sort(order, [](const EmbeddedFile* a, const EmbeddedFile* b) {
    return SplitPath(a->path) < SplitPath(b->path);
  });
  Registry::Map apps;
  for (const EmbeddedFile* f : order) {
    const auto [folder, base] = SplitPath(f->path);
    if (base != kManifestFile) continue;
    auto m = load(f->bytes());
    if (!m) return Fail(Wrap(m.error(), f->path));
    if (m->app != folder) {
      return Fail(Errorf(
          "{}: app is {} but the folder is {}; the folder name is the manifest key and the two "
          "must agree",
          f->path, textfmt::QuoteText(m->app), textfmt::QuoteText(folder)));
    }
    std::string key = m->app;
    apps.insert_or_assign(std::move(key), std::move(*m));
  }
  return Registry(std::move(apps));
}

}  // namespace

const manifest::Manifest* Registry::Find(std::string_view app) const {
  auto it = apps_.find(app);
  return it == apps_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(apps_.size());
  for (const auto& [name, m] : apps_) names.push_back(name);
  return names;
}

Result<Registry> LoadFrom(std::span<const EmbeddedFile> files) { return LoadFromWith(files, manifest::Load); }

Result<Registry> LoadBuiltInFrom(std::span<const EmbeddedFile> files) {
  return LoadFromWith(files, manifest::LoadBuiltIn);
}

Result<Registry> Load() { return LoadFrom(BuiltinFiles()); }

const Result<Registry>& Builtin() {
  static const Result<Registry> kRegistry = Load();
  return kRegistry;
}

}  // namespace tovra::apps
