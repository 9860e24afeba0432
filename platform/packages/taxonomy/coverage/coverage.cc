#include "platform/packages/taxonomy/coverage/coverage.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/json/writer.h"
#include "platform/packages/taxonomy/catalog.h"
#include "platform/packages/taxonomy/framework.h"
#include "platform/packages/taxonomy/resolve.h"

namespace tovra::coverage {

CrosswalkMap BuildCrosswalk() {
  CrosswalkMap cw;
  for (const std::string& id : taxonomy::IDs()) {
    std::vector<Control> items;
    for (auto& r : taxonomy::For(id)) {
      items.push_back(Control{std::move(r.framework), std::move(r.version), std::move(r.id), std::move(r.name)});
    }
    cw.emplace(id, std::move(items));
  }
  return cw;
}

const CrosswalkMap& Crosswalk() {
  static const auto* cw = new CrosswalkMap(BuildCrosswalk());
  return *cw;
}

std::string NormalizeRuleID(std::string_view rule_id) { return taxonomy::Family(rule_id); }

std::vector<FrameworkCoverage> ComputeCoverageInMode(const std::vector<std::string>& enabled, std::string_view mode) {
  const std::string relation = mode == "enforce" ? "prevents" : "detects";
  std::set<std::string> families;
  for (const auto& id : enabled) families.insert(NormalizeRuleID(id));

  struct Row {
    std::string title;
    std::string version;
    std::vector<std::string> rules;
  };
  // (framework, item id) to its row; std::map gives both orders at once.
  std::map<std::pair<std::string, std::string>, Row> rows;
  for (const auto& [entry, items] : Crosswalk()) {
    const bool on = families.contains(entry);
    for (const Control& item : items) {
      Row& row = rows[{item.framework, item.id}];
      row.title = item.title;
      row.version = item.version;
      if (on) row.rules.push_back(entry);
    }
  }

  std::vector<FrameworkCoverage> out;
  for (auto& [key, row] : rows) {
    if (out.empty() || out.back().framework != key.first) {
      FrameworkCoverage fc;
      fc.framework = key.first;
      fc.version = taxonomy::FrameworkVersion(key.first);
      out.push_back(std::move(fc));
    }
    FrameworkCoverage& fc = out.back();
    std::sort(row.rules.begin(), row.rules.end());
    ControlCoverage cc;
    cc.control = Control{key.first, row.version, key.second, row.title};
    cc.covered = !row.rules.empty();
    cc.by_rules = std::move(row.rules);
    if (cc.covered) {
      cc.relation = relation;
      ++fc.covered;
      ++(relation == "prevents" ? fc.prevented : fc.detected);
    }
    ++fc.total;
    fc.controls.push_back(std::move(cc));
  }
  return out;
}

Result<std::string> EncodeCoverage(const std::vector<FrameworkCoverage>& list) {
  json::Writer w(json::WriterOptions{.escape_html = true, .indented = true, .prefix = "", .indent = "  "});
  w.BeginArray();
  for (const auto& fc : list) {
    w.BeginObject();
    w.StringField("framework", fc.framework);
    w.StringField("version", fc.version, json::Omit::kEmpty);
    w.IntField("covered", fc.covered);
    w.IntField("total", fc.total);
    w.IntField("prevented", fc.prevented);
    w.IntField("detected", fc.detected);
    w.Key("controls");
    w.BeginArray();
    for (const auto& cc : fc.controls) {
      w.BeginObject();
      w.StringField("framework", cc.control.framework);
      w.StringField("version", cc.control.version, json::Omit::kEmpty);
      w.StringField("id", cc.control.id);
      w.StringField("title", cc.control.title);
      w.BoolField("covered", cc.covered);
      if (!cc.by_rules.empty()) {
        w.Key("by_rules");
        w.BeginArray();
        for (const auto& r : cc.by_rules) w.String(r);
        w.EndArray();
      }
      w.StringField("relation", cc.relation, json::Omit::kEmpty);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

}  // namespace tovra::coverage
