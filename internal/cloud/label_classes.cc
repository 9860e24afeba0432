#include "internal/cloud/label_classes.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>

#include "internal/cloud/label_allowlist.h"
#include "internal/drops/registry.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

static_assert(kContentRuleKeys.size() == 10);

const std::unordered_map<std::string_view, LabelClass>& ClassMap() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, LabelClass>();
    for (const LabelClassEntry& e : LabelClassTable()) out->emplace(e.key, e.cls);
    return out;
  }();
  return *m;
}

std::atomic<bool> undeclared_layer_warned{false};
std::atomic<bool> undeclared_reason_warned{false};

std::string_view Get(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string_view() : std::string_view(it->second);
}

void RefuseLabelValue(std::string_view key) {
  RefusedLabelCounter* c = ForwarderLabelTables().ContentRefused(key);
  if (c == nullptr) return;
  c->Add();
  if (!c->TakeWarning()) return;
  log::Warn(
      "log_bodies=false: label {} was redacted because the platform's content rule (contentpolicy.KeepsLabelOn) "
      "does not keep its value: the key is not allowlisted there, the value is outside its producer bound, it is a "
      "drop ledger key on a row that is not EVENT_DROPPED, or it is a drop ledger key on a row that states no keyed "
      "event ID (event_id_scheme, which this daemon does not write yet); counted in /health "
      "forwarder.label_values_refused (first occurrence this process; the value is not logged)",
      textfmt::QuoteText(key));
}

void RefuseUndeclaredDropLabel(std::string_view key) {
  if (RefusedLabelCounter* c = ForwarderLabelTables().ContentRefused(key)) c->Add();
  std::atomic<bool>* flag = nullptr;
  std::string_view why;
  if (key == "layer") {
    flag = &undeclared_layer_warned;
    why = "it is not a layer any constructor in this daemon declares";
  } else if (key == "reason") {
    flag = &undeclared_reason_warned;
    why = "it is not a drop reason declared on its row's layer";
  }
  if (flag == nullptr || flag->exchange(true)) return;
  log::Warn(
      "log_bodies=false: label {} was redacted because {} (a runtime name a call site substituted with "
      "drops.Reason.Named, such as ingest's rejection text, or a layer no constructor declared); counted in /health "
      "forwarder.label_values_refused (first occurrence this process; the value is not logged)",
      textfmt::QuoteText(key), why);
}

bool KeepsLabel(std::string_view action_type, const std::map<std::string, std::string>& labels, std::string_view key,
                std::string_view value) {
  if (LabelClassOf(key) == LabelClass::kNone) return false;
  if (LabelKept(action_type, labels, key, value)) return true;
  RefuseLabelValue(key);
  return false;
}

}  // namespace

LabelClass LabelClassOf(std::string_view key) {
  const auto& m = ClassMap();
  auto it = m.find(key);
  return it == m.end() ? LabelClass::kNone : it->second;
}

bool IsNegotiatedLabelKey(std::string_view key) {
  return std::find(kContentRuleKeys.begin(), kContentRuleKeys.end(), key) != kContentRuleKeys.end();
}

LabelTables& ForwarderLabelTables() {
  static LabelTables* tables = new LabelTables(std::span<const LabelClassEntry>(LabelClassTable()));
  return *tables;
}

bool LabelKept(std::string_view action_type, const std::map<std::string, std::string>& labels, std::string_view key,
               std::string_view value) {
  if (LabelClassOf(key) == LabelClass::kNone) return false;
  return !IsNegotiatedLabelKey(key) || KeepsLabelOn(action_type, labels, key, value);
}

bool DeclaredDropLabel(std::string_view key, const std::map<std::string, std::string>& labels) {
  if (key == "layer") return drops::IsDeclaredLayer(Get(labels, "layer"));
  if (key == "reason") return drops::IsDeclared(Get(labels, "layer"), Get(labels, "reason"));
  return true;
}

bool KeepsEventLabel(std::string_view action_type, const std::map<std::string, std::string>& labels,
                     std::string_view key, std::string_view value) {
  if (action_type == "EVENT_DROPPED" && LabelClassOf(key) != LabelClass::kNone && !DeclaredDropLabel(key, labels)) {
    RefuseUndeclaredDropLabel(key);
    return false;
  }
  // A real event_id_scheme has no class and never leaves, so the content rule
  // judges the row as one without it.
  auto scheme = labels.find("event_id_scheme");
  if (scheme != labels.end() && !scheme->second.empty() && scheme->second != kRedactionMarker &&
      !LabelKept(action_type, labels, "event_id_scheme", scheme->second)) {
    std::map<std::string, std::string> sent = labels;
    sent.erase("event_id_scheme");
    return KeepsLabel(action_type, sent, key, value);
  }
  return KeepsLabel(action_type, labels, key, value);
}

TovraEvent RedactEventContent(const TovraEvent& event) {
  TovraEvent out = event;
  if (!out.arguments.empty()) out.arguments = std::string(kRedactionMarkerJSON);
  if (!out.result.empty()) out.result = std::string(kRedactionMarkerJSON);
  for (auto& [key, value] : out.labels) {
    if (value.empty() || value == kRedactionMarker) continue;
    // Judged against the labels the event arrived with.
    if (!KeepsEventLabel(event.action_type, event.labels, key, value)) value = std::string(kRedactionMarker);
  }
  return out;
}

}  // namespace tovra::cloud
