#include "internal/cloud/config_nodes.h"

#include "internal/configtext/show.h"
#include "internal/yamlredact/redact.h"

namespace tovra::cloud {

const yaml::Node* FollowConfigAlias(const yaml::Node* node) {
  return yaml::FollowAlias(node, kMaxAliasSteps);
}

std::string ShownTag(const yaml::Node& node) { return yamlredact::TagName(node.tag); }

std::string ShownValue(const yaml::Node* node) {
  node = FollowConfigAlias(node);
  if (node == nullptr) return "";
  switch (node->kind) {
    case yaml::Kind::kSequence:
      return "<a list, not shown>";
    case yaml::Kind::kMapping:
      return "<a mapping, not shown>";
    case yaml::Kind::kScalar:
      return configtext::Show(node->value);
    case yaml::Kind::kAlias:
      break;
  }
  return "";
}

bool IsMergeKey(const yaml::Node* node) {
  if (node == nullptr || !node->IsScalar() || node->value != "<<") return false;
  return node->tag.empty() || node->tag == "!" || node->tag == "!!merge";
}

}  // namespace tovra::cloud

namespace tovra::cloud {

yaml::ParseOptions ConfigParseOptions() {
  yaml::ParseOptions o;
  o.max_depth = 64;
  o.max_alias_nodes = 100000;
  o.allow_duplicate_keys = false;
  return o;
}

}  // namespace tovra::cloud
