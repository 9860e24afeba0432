#include "internal/cloud/coalescer_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cloud/config_nodes.h"

namespace tovra::cloud {
namespace {

// The key itself when it matches ^[a-z][a-z_]{0,11}$, else its length.
std::string ESShownKey(std::string_view key) {
  const bool plain = !key.empty() && key.size() <= 12 && key.front() >= 'a' && key.front() <= 'z' &&
                     std::all_of(key.begin(), key.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  if (plain) return std::string(key);
  return fmt::format("<{} bytes, not shown>", key.size());
}

}  // namespace

bool ESCoalescerConfig::Malformed() const {
  return std::any_of(problems.begin(), problems.end(),
                     [](const ESCoalescerProblem& p) { return p.malformed; });
}

ConfigScalar DecodeConfigScalar(const yaml::Node* node) {
  ConfigScalar out;
  node = FollowConfigAlias(node);
  if (node == nullptr || node->IsNull()) return out;
  out.set = true;
  if (node->IsScalar()) {
    out.value = node->value;
    out.scalar = true;
  }
  return out;
}

ESCoalescerConfig DecodeESCoalescer(const yaml::Node* given) {
  ESCoalescerConfig out;
  const yaml::Node* node = FollowConfigAlias(given);
  if (node == nullptr || node->IsNull()) return out;
  if (!node->IsMapping()) {
    out.problems.push_back(
        {"es_coalescer",
         "es_coalescer is not a block of keys (write `es_coalescer:` then `  exec_key: <mode>` on "
         "the next line)",
         true});
    return out;
  }
  bool seen = false;
  for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
    const yaml::Node* key = FollowConfigAlias(node->children[i]);
    if (!key->IsScalar()) {
      out.problems.push_back({"es_coalescer", "a key under es_coalescer is not a word", true});
      continue;
    }
    if (key->value == "exec_key") {
      if (!seen) {
        seen = true;
        out.exec_key = DecodeConfigScalar(node->children[i + 1]);
      } else {
        out.exec_key = ConfigScalar{};
        out.problems.push_back({"es_coalescer.exec_key",
                                "exec_key is written twice under es_coalescer; neither is run", true});
      }
      continue;
    }
    out.problems.push_back(
        {"es_coalescer." + ESShownKey(key->value),
         "not a key es_coalescer reads (its one key is exec_key); it changes nothing", false});
  }
  return out;
}

std::string ConfigScalarYAML(const ConfigScalar& scalar) { return scalar.value; }

}  // namespace tovra::cloud
