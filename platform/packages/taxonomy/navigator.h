// The threat-navigator layer: one cell per technique and tactic that some
// catalogue entry maps to, scored by how many of the enabled rules map there.
// An inventory of what the device looks for, not of what it detected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::taxonomy {

struct LayerKV {
  std::string name;
  std::string value;
};

struct LayerLink {
  std::string label;
  std::string url;
};

struct LayerTech {
  std::string technique_id;
  std::string tactic;
  std::int64_t score = 0;  // left out when 0
  bool enabled = false;
  std::string comment;            // left out when empty
  std::vector<LayerKV> metadata;  // left out when empty
  std::vector<LayerLink> links;   // left out when empty
  bool show_subtechniques = true;
};

struct LayerVersions {
  std::string attack;
  std::string navigator;
  std::string layer;
};

struct LayerGradient {
  std::vector<std::string> colors;
  std::int64_t min_value = 0;
  std::int64_t max_value = 1;
};

struct LayerLayout {
  std::string layout;
  bool show_id = true;
  bool show_name = true;
  bool show_aggregate_scores = false;
  bool count_unscored = false;
  std::string expanded_subtechniques;
};

struct LayerLegend {
  std::string label;
  std::string color;
};

struct Layer {
  std::string name;
  LayerVersions versions;
  std::string domain;
  std::string description;
  std::string custom_data_url;  // left out when empty
  std::vector<LayerTech> techniques;
  LayerGradient gradient;
  LayerLayout layout;
  std::vector<LayerLegend> legend_items;
  std::vector<LayerKV> metadata;
  bool hide_disabled = false;
};

// The layer of the framework ("MITRE-ATT&CK" or "MITRE-ATLAS") scored by the
// enabled rule ids exactly as passed. The index load error, or
// "taxonomy: no Navigator domain for framework %q" for another framework.
Result<Layer> NavigatorLayer(std::string_view framework, const std::vector<std::string>& enabled);

// The layer document as the attest command writes it: indented by two
// spaces, HTML-safe, ending in a newline.
Result<std::string> EncodeLayer(const Layer& layer);

}  // namespace tovra::taxonomy
