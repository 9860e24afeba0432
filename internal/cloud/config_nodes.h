// How the configuration readers look at YAML nodes: following aliases, and
// the shown forms of tags and values that messages and refusals may carry.
#pragma once

#include <string>

#include "internal/yaml/node.h"

namespace tovra::cloud {

inline constexpr int kMaxAliasSteps = 8;

// The node an alias names, at most 8 steps; a node still an alias after that
// is returned as it is (callers treat it as neither scalar nor mapping).
const yaml::Node* FollowConfigAlias(const yaml::Node* node);

// The standard short tags as they are, any other tag as "a custom tag".
std::string ShownTag(const yaml::Node& node);

// After following aliases: "<a list, not shown>", "<a mapping, not shown>",
// a scalar's text through configtext::Show, anything else "".
std::string ShownValue(const yaml::Node* node);

// A scalar "<<" whose tag is empty, "!" or "!!merge".
bool IsMergeKey(const yaml::Node* node);

}  // namespace tovra::cloud

#include "internal/yaml/parse.h"

namespace tovra::cloud {

// The reader's bounds for the configuration file: nesting depth and the
// nodes aliases may stand for are capped, duplicate keys refused.
yaml::ParseOptions ConfigParseOptions();

}  // namespace tovra::cloud
