#include "internal/drops/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

namespace tovra::drops {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::map<std::string, Class, std::less<>>, std::less<>> layers;
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Caller holds the write lock.
void Register(Registry& reg, std::string_view layer, std::string_view name, Class c) {
  if (layer.empty() || name.empty()) {
    Stop(fmt::format("drops: declared a Reason with an empty layer or name (layer={}, name={})",
                     layer, name));
  }
  auto layer_it = reg.layers.find(layer);
  if (layer_it == reg.layers.end()) {
    layer_it = reg.layers.emplace(std::string(layer), std::map<std::string, Class, std::less<>>{}).first;
  }
  auto& names = layer_it->second;
  if (auto it = names.find(name); it != names.end()) {
    if (it->second != c) {
      Stop(fmt::format("drops: {}/{} declared as {} and as {}", layer, name, it->second, c));
    }
    return;
  }
  names.emplace(std::string(name), c);
}

}  // namespace

namespace detail {
Reason Declare(Class c, std::string_view layer, std::string_view name,
               std::span<const std::string_view> further) {
  Registry& reg = GetRegistry();
  std::unique_lock lock(reg.mu);
  Register(reg, layer, name, c);
  for (std::string_view f : further) Register(reg, layer, f, c);
  return MakeReason(layer, name, c);
}
}  // namespace detail

bool IsDeclared(std::string_view layer, std::string_view name) {
  Registry& reg = GetRegistry();
  std::shared_lock lock(reg.mu);
  auto it = reg.layers.find(layer);
  return it != reg.layers.end() && it->second.contains(name);
}

bool IsDeclaredLayer(std::string_view layer) {
  Registry& reg = GetRegistry();
  std::shared_lock lock(reg.mu);
  auto it = reg.layers.find(layer);
  return it != reg.layers.end() && !it->second.empty();
}

}  // namespace tovra::drops
