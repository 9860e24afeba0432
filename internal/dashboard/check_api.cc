// /api/check: an ad-hoc risk check of one tool call. A refused check leaves
// a signed audit row and tells the audit live stream about it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/audit/signer.h"
#include "internal/dashboard/audit_entry_json.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/scan.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/risk/engine.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::dashboard {
namespace {

constexpr std::size_t kCheckBodyLimit = 1048576;
constexpr int kDefaultDenyThreshold = 85;
constexpr std::string_view kCheckSubject = "check-api";

struct CheckRequest {
  std::string tool;
  std::optional<json::Value> arguments;  // a non-null object
};

// One JSON value from the front of the body into the request; what follows
// the first value is ignored.
Status DecodeCheckRequest(std::string_view body, std::optional<json::Document>* doc, CheckRequest* out) {
  const std::size_t start = json::scan::SkipSpace(body, 0);
  if (start == body.size()) return Fail(Error("EOF"));
  std::string_view first = body;
  if (body[start] == '{') {
    if (const std::size_t end = json::scan::LeadingObjectEnd(body); end != std::string_view::npos) {
      first = body.substr(0, end);
    }
  }
  auto parsed = json::Parse(first);
  if (!parsed) return Fail(parsed.error());
  doc->emplace(std::move(*parsed));
  json::Fields f("checkRequest");
  f.String("tool", &out->tool).Custom("arguments", [out](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->arguments.reset();
      return {};
    }
    if (!v.IsObject()) return Fail(json::MismatchError(v, path, "map"));
    out->arguments = v;
    return {};
  });
  return f.Decode((*doc)->Root());
}

// A value as a generic decoder holds it, encoded again: object keys sorted
// at every depth (the last duplicate wins), numbers through a 64-bit float.
void WriteSorted(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kObject: {
      std::map<std::string, json::Value, std::less<>> sorted;
      for (const json::Member& m : v.Members()) sorted.insert_or_assign(std::string(m.key), m.value);
      w.BeginObject();
      for (const auto& [k, x] : sorted) {
        w.Key(k);
        WriteSorted(w, x);
      }
      w.EndObject();
      return;
    }
    case json::Kind::kArray:
      w.BeginArray();
      for (const json::Value& x : v.Elements()) WriteSorted(w, x);
      w.EndArray();
      return;
    case json::Kind::kNumber: {
      auto d = v.Double();
      if (!d) {
        w.SetError(d.error());
        return;
      }
      w.Double(*d);
      return;
    }
    default:
      w.WriteValue(v);
  }
}

std::string ArgumentsText(const std::optional<json::Value>& args) {
  if (!args) return "";
  json::Writer w;
  WriteSorted(w, *args);
  auto text = w.Finish();
  return text ? std::move(*text) : std::string();
}

std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

}  // namespace

void Server::HandleCheck(Request& req, ResponseWriter& w) {
  if (req.method != "POST") return WriteJSONError(w, 405, "use POST");
  auto body = req.ReadBody(kCheckBodyLimit);
  std::optional<json::Document> doc;  // holds the arguments' value
  CheckRequest in;
  Status decoded = body ? DecodeCheckRequest(*body, &doc, &in) : Status(Fail(body.error()));
  if (!decoded) return WriteJSONError(w, 400, "invalid JSON: " + decoded.error().Text());
  if (in.tool.empty()) return WriteJSONError(w, 400, "tool is required");

  const std::string args = ArgumentsText(in.arguments);
  const risk::Score score = risk_engine_->ScoreToolCall(in.tool, args, kCheckSubject);
  int threshold = kDefaultDenyThreshold;
  if (opts_.policy.risk && opts_.policy.risk->deny) threshold = *opts_.policy.risk->deny;
  const bool allowed = score.value < threshold;
  std::string reason;
  if (!allowed) {
    reason = JoinReasons(score.reasons);
    LogBlockedCheck(in.tool, args, score.value, score.level);
  }
  json::Writer jw;
  jw.BeginObject();
  jw.BoolField("allowed", allowed);
  jw.IntField("risk_score", score.value);
  jw.StringField("risk_level", score.level);
  jw.StringField("reason", reason, json::Omit::kEmpty);
  jw.EndObject();
  auto text = jw.Finish();
  WriteJSON(w, 200, text ? *text : ErrorObject("internal error"));
}

void Server::LogBlockedCheck(const std::string& tool, const std::string& args, int score, const std::string& level) {
  if (!audit_db_) return;
  audit::Entry row;
  row.timestamp = textfmt::FormatRFC3339Fixed(std::chrono::system_clock::now(), 3);
  row.server_name = "check-api";
  row.direction = "request";
  row.method = "tools/call";
  if (!tool.empty()) row.tool_name = tool;
  if (!args.empty()) row.arguments_json = args;
  row.verdict = "deny";
  row.risk_score = score;
  row.risk_level = level;
  if (auto nonce = audit::NewNonce()) row.nonce = std::move(*nonce);
  // A refusal to queue is the store's to count.
  (void)audit_db_->InsertAtomic([row](std::string_view) -> Result<audit::Entry> { return row; },
                                audit::HeldBytes(row));
  const auto span = audit::IDSpanCount(*audit_db_);
  json::Writer jw;
  jw.BeginObject();
  jw.StringField("type", "new_entries");
  jw.Key("entries");
  jw.BeginArray();
  WriteAuditEntry(jw, row);
  jw.EndArray();
  jw.IntField("total", span ? *span : 0);
  jw.EndObject();
  auto text = jw.Finish();
  std::string message = text ? std::move(*text) : std::string();
  if (opts_.audit_broadcast) {
    opts_.audit_broadcast(std::move(message));
  } else {
    Broadcast(message);
  }
}

}  // namespace tovra::dashboard
