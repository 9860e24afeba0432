#include "internal/dashboard/audit_decode.h"

#include <string_view>

#include <re2/re2.h>

#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/textutil/cut.h"

namespace tovra::dashboard {
namespace {

// The "bytes" member of a streamed chunk, in plain JSON or inside JSON text
// stored as an escaped string: bytes, an optional backslash, a quote, a
// colon with optional space around it, an optional backslash, a quote, the
// base64 text, an optional backslash and a quote.
const RE2& ChunkPattern() {
  static const RE2 re(R"re(bytes\\?"\s*:\s*\\?"([A-Za-z0-9+/=]+)\\?")re");
  return re;
}

TimelineEvent Base(const audit::Entry& row) {
  TimelineEvent e;
  e.ID = row.id;
  e.Timestamp = row.timestamp;
  e.Host = row.server_name;
  e.SessionID = row.session_id.value_or("");
  e.ParentSessionID = row.parent_session_id.value_or("");
  e.RiskScore = row.risk_score;
  e.RiskLevel = row.risk_level.value_or("");
  return e;
}

std::string StringAt(const json::Value& obj, std::string_view key) {
  if (!obj.IsObject()) return "";
  auto v = obj.FindExact(key);
  return v && v->IsString() ? std::string(v->String()) : std::string();
}

std::optional<json::Value> ObjectAt(const json::Value& obj, std::string_view key) {
  if (!obj.IsObject()) return std::nullopt;
  auto v = obj.FindExact(key);
  if (!v || !v->IsObject()) return std::nullopt;
  return v;
}

// One row's decoding state for a streamed answer.
class StreamDecoder {
 public:
  explicit StreamDecoder(const audit::Entry& row, std::vector<TimelineEvent>& out) : row_(row), out_(out) {}

  void Chunk(std::string_view b64) {
    auto bytes = crypto::Base64Decode(b64);
    if (!bytes) return;
    auto doc = json::Parse(*bytes);
    if (!doc || !doc->Root().IsObject()) return;
    const json::Value ev = doc->Root();
    const std::string type = StringAt(ev, "type");
    if (type == "message_start") {
      if (auto msg = ObjectAt(ev, "message")) {
        if (auto m = msg->FindExact("model"); m && m->IsString()) model_ = std::string(m->String());
      }
    } else if (type == "content_block_start") {
      FlushText();
      FlushTool();
      if (auto block = ObjectAt(ev, "content_block"); block && StringAt(*block, "type") == "tool_use") {
        tool_name_ = StringAt(*block, "name");
        tool_id_ = StringAt(*block, "id");
      }
    } else if (type == "content_block_delta") {
      if (auto delta = ObjectAt(ev, "delta")) {
        const std::string dt = StringAt(*delta, "type");
        if (dt == "text_delta") {
          if (auto t = delta->FindExact("text"); t && t->IsString()) {
            text_ += t->String();
            has_text_ = true;
          }
        } else if (dt == "input_json_delta") {
          if (auto p = delta->FindExact("partial_json"); p && p->IsString()) input_ += p->String();
        }
      }
    } else if (type == "content_block_stop" || type == "message_stop") {
      FlushText();
      FlushTool();
    }
  }

  void Finish() {
    FlushText();
    FlushTool();
  }

  bool Produced() const { return produced_; }

 private:
  void FlushText() {
    if (!has_text_) return;
    TimelineEvent e = Base(row_);
    e.Kind = "assistant_text";
    e.Model = model_;
    e.Text = std::move(text_);
    out_.push_back(std::move(e));
    text_.clear();
    has_text_ = false;
    produced_ = true;
  }
  void FlushTool() {
    if (tool_name_.empty() && tool_id_.empty()) return;
    TimelineEvent e = Base(row_);
    e.Kind = "tool_call";
    e.Model = model_;
    e.ToolName = std::move(tool_name_);
    e.ToolID = std::move(tool_id_);
    e.ToolInput = std::move(input_);
    out_.push_back(std::move(e));
    tool_name_.clear();
    tool_id_.clear();
    input_.clear();
    produced_ = true;
  }

  const audit::Entry& row_;
  std::vector<TimelineEvent>& out_;
  std::string model_;
  std::string text_;
  bool has_text_ = false;
  std::string tool_name_, tool_id_, input_;
  bool produced_ = false;
};

}  // namespace

std::vector<TimelineEvent> DecodeEntry(const audit::Entry& row) {
  std::vector<TimelineEvent> out;
  const std::string tool = row.tool_name.value_or("");
  if (row.direction == "request" && row.method == "tools/call" && row.tool_name) {
    TimelineEvent e = Base(row);
    e.Kind = "tool_call";
    e.ToolName = tool.size() > 5 && tool.compare(0, 5, "tool:") == 0 ? tool.substr(5) : tool;
    e.ToolID = row.tool_use_id.value_or("");
    e.ToolInput = row.arguments_json.value_or("");
    e.ToolResult = row.response_json.value_or("");
    out.push_back(std::move(e));
    return out;
  }
  if (row.direction == "request") {
    TimelineEvent e = Base(row);
    e.Kind = "request";
    e.Method = row.method;
    if (row.arguments_json) {
      auto doc = json::Parse(*row.arguments_json);
      if (doc) e.Path = StringAt(doc->Root(), "url");
    }
    out.push_back(std::move(e));
    return out;
  }
  if (!row.response_json) return out;
  const std::string& text = *row.response_json;
  re2::StringPiece input(text);
  re2::StringPiece chunk;
  bool found = false;
  StreamDecoder dec(row, out);
  while (RE2::FindAndConsume(&input, ChunkPattern(), &chunk)) {
    found = true;
    dec.Chunk(std::string_view(chunk.data(), chunk.size()));
  }
  if (found) {
    dec.Finish();
    if (!dec.Produced()) {
      TimelineEvent e = Base(row);
      e.Kind = "response_raw";
      e.Raw = "(no content blocks decoded)";
      out.push_back(std::move(e));
    }
    return out;
  }
  TimelineEvent e = Base(row);
  e.Kind = "response_raw";
  if (static_cast<std::int64_t>(text.size()) > kRawResponseBytes) {
    e.Raw = text.substr(0, textutil::CutIndex(text, kRawResponseBytes)) + "\u2026";
  } else {
    e.Raw = text;
  }
  out.push_back(std::move(e));
  return out;
}

void WriteTimelineEvent(json::Writer& w, const TimelineEvent& e) {
  using json::Omit;
  w.BeginObject();
  w.IntField("id", e.ID);
  w.StringField("timestamp", e.Timestamp);
  w.StringField("kind", e.Kind);
  w.StringField("host", e.Host, Omit::kEmpty);
  w.StringField("method", e.Method, Omit::kEmpty);
  w.StringField("path", e.Path, Omit::kEmpty);
  w.StringField("model", e.Model, Omit::kEmpty);
  w.StringField("text", e.Text, Omit::kEmpty);
  w.StringField("tool_name", e.ToolName, Omit::kEmpty);
  w.StringField("tool_id", e.ToolID, Omit::kEmpty);
  w.StringField("tool_input", e.ToolInput, Omit::kEmpty);
  w.StringField("tool_result", e.ToolResult, Omit::kEmpty);
  if (e.RiskScore) w.IntField("risk_score", *e.RiskScore);
  w.StringField("risk_level", e.RiskLevel, Omit::kEmpty);
  w.StringField("session_id", e.SessionID, Omit::kEmpty);
  w.StringField("parent_session_id", e.ParentSessionID, Omit::kEmpty);
  w.StringField("raw", e.Raw, Omit::kEmpty);
  w.EndObject();
}

}  // namespace tovra::dashboard
