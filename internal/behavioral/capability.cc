#include "internal/behavioral/capability.h"

#include <vector>
#include <unordered_map>
#include <utility>

#include "internal/textfmt/ascii.h"

namespace tovra::behavioral {
namespace {

using VerbMap = std::unordered_map<std::string_view, int>;

const VerbMap& Vocabulary() {
  static const auto* m = [] {
    auto* v = new VerbMap;
    const std::pair<int, std::vector<std::string_view>> rows[] = {
        {0, {"read", "list", "get", "fetch", "query"}},
        {1, {"write"}},
        {2, {"delete", "remove", "destroy", "drop"}},
        {3, {"execute", "run", "exec", "invoke", "call"}},
        {4, {"search", "find"}},
        {5, {"create", "add", "insert"}},
        {6, {"update", "edit", "modify", "patch", "set"}},
        {7, {"send", "post", "publish"}},
        {8, {"upload", "import"}},
        {9, {"download", "export"}},
    };
    for (const auto& [cap, verbs] : rows) {
      for (std::string_view verb : verbs) v->emplace(verb, cap);
    }
    return v;
  }();
  return *m;
}

}  // namespace

std::optional<int> VerbCapability(std::string_view lower_verb) {
  const auto& v = Vocabulary();
  auto it = v.find(lower_verb);
  if (it == v.end()) return std::nullopt;
  return it->second;
}

std::string ExtractVerb(std::string_view canonical) {
  const auto dot = canonical.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == canonical.size()) return textfmt::LowerASCII(canonical);
  return textfmt::LowerASCII(canonical.substr(dot + 1));
}

int CapabilityIndex(std::string_view canonical) {
  return VerbCapability(ExtractVerb(canonical)).value_or(kOtherCapability);
}

CanonicalParts SplitCanonical(std::string_view canonical) {
  const auto c1 = canonical.find(':');
  if (c1 == std::string_view::npos) return {std::string(canonical), "unknown", "unknown"};
  const std::string_view rest = canonical.substr(c1 + 1);
  const auto c2 = rest.find(':');
  if (c2 == std::string_view::npos) return {std::string(canonical.substr(0, c1)), std::string(rest), "unknown"};
  return {std::string(canonical.substr(0, c1)), std::string(rest.substr(0, c2)), std::string(rest.substr(c2 + 1))};
}

std::string_view String(ConfidenceBand band) {
  switch (static_cast<int>(band)) {
    case 0:
      return "KNOWN_SAFE";
    case 1:
      return "UNCERTAIN";
    case 2:
      return "ANOMALOUS";
    default:
      return "UNKNOWN";
  }
}

}  // namespace tovra::behavioral
