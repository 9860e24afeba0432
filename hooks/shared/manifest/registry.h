// The registry of built-in agent manifests: one per app folder, keyed by the
// folder name, which must equal the manifest's "app". Consumers look
// manifests up by app name.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/shared/manifest/embedded.h"
#include "hooks/shared/manifest/manifest.h"
#include "internal/errors/error.h"

namespace tovra::apps {

// Read-only once built; safe to read from any thread.
class Registry {
 public:
  using Map = std::map<std::string, manifest::Manifest, std::less<>>;

  explicit Registry(Map apps) : apps_(std::move(apps)) {}

  // The manifest of the app, or nullptr.
  const manifest::Manifest* Find(std::string_view app) const;
  // The app names in ascending byte order.
  std::vector<std::string> Names() const;
  std::size_t size() const { return apps_.size(); }
  const Map& apps() const { return apps_; }

 private:
  Map apps_;
};

// Loads and validates every built-in manifest. One bad manifest fails the
// whole load (there is no partial registry) with the first error met:
//   "<path>: <loader's error>"  for a manifest that does not load, and
//   "<path>: app is \"x\" but the folder is \"y\"; the folder name is the
//   manifest key and the two must agree"  for a misplaced one.
Result<Registry> Load();

// Load over a given set of files, visited in ascending order of their paths'
// folders; files whose last path element is not "manifest.json" are passed
// over. Load is LoadFrom(BuiltinFiles()).
Result<Registry> LoadFrom(std::span<const EmbeddedFile> files);
// LoadFrom with manifest::LoadBuiltIn: for files built into the program,
// whose version patterns the registry's tests compile.
Result<Registry> LoadBuiltInFrom(std::span<const EmbeddedFile> files);

// The registry of this process: loaded on the first call, and that one
// attempt's result, error included, is returned to every later caller (a
// failed load is not retried). Concurrent first callers wait for the same
// result. For long-lived programs; the hook program calls Load.
const Result<Registry>& Builtin();

}  // namespace tovra::apps
