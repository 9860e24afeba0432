#include "internal/packlife/exec_health.h"

#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::packlife {
namespace {

void WriteHealth(json::Writer& w, const ExecConfirmHealth& h) {
  w.BeginObject();
  w.BoolField("enabled", h.enabled);
  w.StringField("label", h.label, json::Omit::kEmpty);
  w.StringField("ledger", h.ledger, json::Omit::kEmpty);
  w.IntField("window_seconds", h.window_seconds, json::Omit::kEmpty);
  w.IntField("retention_hours", h.retention_hours, json::Omit::kEmpty);
  w.IntField("pending", h.pending, json::Omit::kEmpty);
  if (!h.rules.empty()) {
    w.Key("rules");
    w.BeginObject();
    for (const auto& [key, t] : h.rules) {
      w.Key(key);
      w.BeginObject();
      w.UintField("exec_confirmed", t.confirmed);
      w.UintField("exec_cleared", t.cleared);
      w.UintField("unconfirmed", t.unconfirmed);
      w.UintField("identity_match", t.identity_match);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

std::string ExecConfirmHealthJSON(const ExecConfirmHealth& h) {
  json::Writer w;
  WriteHealth(w, h);
  auto text = w.Finish();
  return text ? *text : std::string(R"({"enabled":false})");
}

Result<std::optional<std::string>> FileTelemetryHealthWithExecConfirm(std::optional<std::string_view> record,
                                                                      const ExecConfirmer* confirmer) {
  if (!record && confirmer == nullptr) return std::optional<std::string>();
  json::Writer w;
  w.BeginObject();
  if (record) {
    auto doc = json::Parse(*record);
    if (!doc) return Fail(doc.error());
    const json::Value root = doc->Root();
    if (!root.IsObject()) return Fail(Errorf("file telemetry health: not a JSON object"));
    for (const json::Member& m : root.Members()) {
      if (m.key == "exec_confirm") continue;  // the confirmer's block has the last word
      w.Key(m.key);
      w.WriteValue(m.value);
    }
  }
  w.Key("exec_confirm");
  if (confirmer != nullptr) {
    WriteHealth(w, confirmer->Health());
  } else {
    w.BeginObject();
    w.BoolField("enabled", false);
    w.EndObject();
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tovra::packlife
